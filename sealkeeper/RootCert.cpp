/*
 * Loads the root certificate and the CRL from PEM files and serves them to concurrent readers.
 * Both loaders read, decode and parse before taking the exclusive lock, then replace the parsed
 * object together with its text, so a failed load leaves the previous pair untouched. Readers take
 * the shared lock and leave with copies or shared pointers that stay valid across a later load.
 * The view functions translate a parsed certificate into plain strings for display.
 */
#include "sealkeeper/RootCert.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>
#include "services/skeleton/Log.h"

#include <mutex>

namespace sealkeeper {

namespace {

// Collects the values of one attribute in the order they stand in the name. The search resumes
// after the index it is given, so -1 starts at the first entry, and a negative result ends the
// loop. Values that cannot be converted to UTF-8 are left out.
std::vector<std::string> entriesOf(X509_NAME* name, int nid) {
    std::vector<std::string> values;
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, data);
        if (length >= 0) {
            // The length is passed along because the text may contain zero bytes. OpenSSL
            // allocated the buffer, so it is released here after the copy.
            values.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
            OPENSSL_free(utf8);
        }
    }
    return values;
}

// Gives no value both when the extension cannot be obtained and when it holds no DNS entry, for
// example just an IP address. A list that is returned therefore has at least one name.
std::optional<std::vector<std::string>> dnsNamesOf(X509* cert) {
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) {
        return std::nullopt;
    }
    std::vector<std::string> dns;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            const ASN1_STRING* text = name->d.dNSName;
            dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                             static_cast<std::size_t>(ASN1_STRING_length(text)));
        }
    }
    // The decoded extension belongs to this function, and the entries point into it, which is why
    // the names were copied out first.
    GENERAL_NAMES_free(names);
    if (dns.empty()) {
        return std::nullopt;
    }
    return dns;
}

std::string signatureAlgorithmName(X509* cert) {
    const int nid = X509_get_signature_nid(cert);
    switch (nid) {
        case NID_sha1WithRSAEncryption: return "SHA1-RSA";
        case NID_sha256WithRSAEncryption: return "SHA256-RSA";
        case NID_sha384WithRSAEncryption: return "SHA384-RSA";
        case NID_sha512WithRSAEncryption: return "SHA512-RSA";
        case NID_ecdsa_with_SHA256: return "ECDSA-SHA256";
        case NID_ecdsa_with_SHA384: return "ECDSA-SHA384";
        case NID_ecdsa_with_SHA512: return "ECDSA-SHA512";
        case NID_ED25519: return "Ed25519";
        // An algorithm without a name above appears as its OpenSSL number: MD5 with RSA gives "8".
        default: return std::to_string(nid);
    }
}

// Writes two lower-case digits per byte, high half first, so 0x0a becomes "0a" and leading zeros
// are kept.
std::string hex(const unsigned char* data, int length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0f];
    }
    return text;
}

}  // namespace

// The certificate must not be null. Pointers obtained from it here remain its property and are not
// freed.
WebViewRootCertificate webViewOf(X509* cert) {
    WebViewRootCertificate view;
    X509_NAME* subject = X509_get_subject_name(cert);
    view.organization = entriesOf(subject, NID_organizationName);
    view.organizationalUnit = entriesOf(subject, NID_organizationalUnitName);
    view.country = entriesOf(subject, NID_countryName);
    view.province = entriesOf(subject, NID_stateOrProvinceName);
    view.locality = entriesOf(subject, NID_localityName);
    view.dnsNames = dnsNamesOf(cert);
    const auto commonNames = entriesOf(subject, NID_commonName);
    // When the subject has several common names the first one is shown; with none the field is
    // empty.
    view.commonName = commonNames.empty() ? "" : commonNames.front();
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    if (signature) {
        view.signature = hex(ASN1_STRING_get0_data(signature), ASN1_STRING_length(signature));
    }
    view.signatureAlgorithm = signatureAlgorithmName(cert);
    view.notBefore = ossl::formatTime(ossl::toTimePoint(X509_get0_notBefore(cert)));
    view.notAfter = ossl::formatTime(ossl::toTimePoint(X509_get0_notAfter(cert)));
    return view;
}

std::string RootCertificateImpl::GetRaw() const {
    std::shared_lock lock(dataLock);
    return dataRaw;
}

// The pointer is null until a load has succeeded. The holder may replace its certificate
// afterwards without affecting the one handed out.
ossl::SharedX509 RootCertificateImpl::GetX509() const {
    std::shared_lock lock(dataLock);
    return dataX509;
}

// The view is built under the shared lock and is left unchanged when no certificate is loaded.
Error RootCertificateImpl::GetWebView(WebViewRootCertificate& view) const {
    std::shared_lock lock(dataLock);
    if (!dataX509) {
        return errorOf("no root certificate");
    }
    view = webViewOf(dataX509.get());
    return {};
}

Error RootCertificateImpl::LoadFromFile(const std::string& path) {
    skeleton::log::info("CA: parsing root ca cert {}", path);
    std::string bytes;
    Error err = os_.ReadFile(path, bytes);
    if (!err) {
        err = SetRaw(bytes);
    }
    if (err) {
        skeleton::log::error("CA: can not load root ca cert: {}", *err);
        return err;
    }
    skeleton::log::info("CA: loaded Root CA cert successfully");
    return {};
}

// The first PEM block is the one parsed, while the whole input is kept as the raw text. For a file
// with two certificates GetX509 gives the first and GetRaw gives both.
Error RootCertificateImpl::SetRaw(const std::string& bytes) {
    std::string type;
    std::string der;
    if (!ossl::decodeFirstPem(bytes, type, der)) {
        return errorOf("failed to parse root certificate PEM");
    }
    auto parsed = ossl::parseCertificateDer(der);
    if (!parsed) {
        return errorOf("x509: malformed certificate: " + ossl::lastError());
    }
    // Ownership passes to the shared pointer before the lock is taken, so readers are held up just
    // for the two assignments.
    ossl::SharedX509 shared(parsed.release(), ossl::Free{});
    std::unique_lock lock(dataLock);
    dataX509 = std::move(shared);
    dataRaw = bytes;
    return {};
}

// Encodes the parsed CRL anew at each call and returns an empty string before the first load.
// Inside this class X509 is the member holding the CRL, not the OpenSSL type.
std::string Crl::GetDER() const {
    std::shared_lock lock(mu);
    return X509 ? ossl::crlDer(X509.get()) : std::string{};
}

std::string Crl::GetPEM() const {
    std::shared_lock lock(mu);
    return pem;
}

Error Crl::LoadFromFile(const std::string& path) {
    skeleton::log::info("CA: parsing crl {}", path);
    std::string bytes;
    if (Error err = os_.ReadFile(path, bytes)) {
        skeleton::log::with({skeleton::log::err(*err)}).error("CA: can not load crl");
        return err;
    }
    std::string type;
    std::string der;
    // The label of the first block must match exactly; a certificate placed ahead of the CRL in
    // the file makes the load fail.
    if (!ossl::decodeFirstPem(bytes, type, der) || type != "X509 CRL") {
        skeleton::log::error("Failed to decode PEM block containing CRL");
        return errorOf("failed to decode PEM block containing CRL");
    }
    // d2i_X509_CRL advances the pointer it is given, so it gets a separate one and the buffer
    // keeps its own.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_CRL* parsed = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    if (!parsed) {
        const std::string error = "x509: malformed crl: " + ossl::lastError();
        skeleton::log::with({skeleton::log::err(error)}).error("Failed to parse CRL");
        return errorOf(error);
    }
    ossl::SharedCrl shared(parsed, ossl::Free{});
    // Text and parsed form change under one lock, so no reader sees the new text while the old CRL
    // is still in place.
    std::unique_lock lock(mu);
    pem = bytes;
    X509 = std::move(shared);
    return {};
}

}  // namespace sealkeeper
