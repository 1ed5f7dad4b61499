/*
 * Converts between OpenSSL objects and C++ strings and time points, holding created objects in
 * owning handles. PEM text is first split into a type and DER bytes, and the parsers work on the
 * DER. Failed parsing shows as false or null, and the cause may wait in OpenSSL's per-thread error
 * queue, so lastError must be called on the same thread.
 */
#include "sealkeeper/OpenSsl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <ctime>

namespace sealkeeper::ossl {

std::string lastError() {
    std::string text;
    // Each call removes the oldest queued error, so the loop empties the queue and the texts join
    // in the order the errors arose.
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) {
            text += "; ";
        }
        text += buffer;
    }
    return text.empty() ? "unknown OpenSSL error" : text;
}

bool decodeFirstPem(const std::string& text, std::string& type, std::string& der) {
    Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
        // Without this, the failed read would stay queued and turn up in a later, unrelated
        // lastError text.
        ERR_clear_error();
        return false;
    }
    type = name;
    // DER may contain zero bytes, so the length is passed explicitly. The copies must be made
    // before the three buffers, which PEM_read_bio allocated, are released.
    der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return true;
}

std::string encodePem(const std::string& type, const std::string& der) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio(bio.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The data pointer leads into the BIO's own buffer, so the bytes are copied out before `bio`
    // frees it.
    return std::string(data, static_cast<std::size_t>(length));
}

Owned<X509> parseCertificateDer(const std::string& der) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, hence a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return Owned<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string certificateDer(X509* cert) {
    // Starting from null makes i2d_X509 allocate the buffer itself, which then has to go back
    // through OPENSSL_free.
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert, &out);
    if (length <= 0) {
        return {};
    }
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return der;
}

std::string crlDer(X509_CRL* crl) {
    unsigned char* out = nullptr;
    const int length = i2d_X509_CRL(crl, &out);
    if (length <= 0) {
        return {};
    }
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return der;
}

std::string privateKeyPem(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
        return {};
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

Owned<EVP_PKEY> parsePrivateKeyPem(const std::string& pem) {
    std::string type;
    std::string der;
    // The PEM label decides: a PKCS #8 block, labelled "PRIVATE KEY", yields null even when it
    // holds an RSA key.
    if (!decodeFirstPem(pem, type, der) || type != "RSA PRIVATE KEY") {
        return nullptr;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return Owned<EVP_PKEY>(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
}

Owned<EVP_PKEY> generateRsaKey(unsigned bits) {
    return Owned<EVP_PKEY>(EVP_RSA_gen(bits));
}

std::chrono::system_clock::time_point toTimePoint(const ASN1_TIME* time) {
    std::tm tm{};
    // A null or unreadable time becomes the default time point, the 1970 epoch, so callers cannot
    // tell it from a real time at that moment.
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) {
        return {};
    }
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::string formatTime(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(time);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    std::string text = buffer;
    auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds).count();
    if (fraction > 0) {
        std::string digits = std::to_string(fraction);
        // Leading zeros restore the place value before trailing ones go: 50 ms is 50000000 ns,
        // padded to "050000000" and trimmed to ".05".
        digits.insert(0, 9 - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0') {
            digits.pop_back();
        }
        text += "." + digits;
    }
    return text + " +0000 UTC";
}

std::chrono::system_clock::time_point oneYearLater(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(time);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    tm.tm_year += 1;
    // timegm normalises a day that does not exist: 29 February 2024 becomes 29 February 2025,
    // which it turns into 1 March 2025. The fraction cut off above is added back.
    return std::chrono::system_clock::from_time_t(::timegm(&tm)) + (time - seconds);
}

}  // namespace sealkeeper::ossl
