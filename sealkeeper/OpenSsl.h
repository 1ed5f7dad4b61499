#pragma once

// Owning handles and small conversions over OpenSSL 3's C API.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>

namespace sealkeeper::ossl {

struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free_all(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    // ASN1_INTEGER, ASN1_OCTET_STRING and ASN1_TIME are all this one type.
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(AUTHORITY_KEYID* p) const { AUTHORITY_KEYID_free(p); }
};

template <class T>
using Owned = std::unique_ptr<T, Free>;

// Certificates handed out by the holders are shared and never changed.
using SharedX509 = std::shared_ptr<X509>;
using SharedCrl = std::shared_ptr<X509_CRL>;

// The text of the most recent OpenSSL errors of this thread (and clears them).
std::string lastError();

// One PEM block of the text: its type and DER content. False when the text
// holds none.
bool decodeFirstPem(const std::string& text, std::string& type, std::string& der);
std::string encodePem(const std::string& type, const std::string& der);

Owned<X509> parseCertificateDer(const std::string& der);
std::string certificateDer(X509* cert);
std::string crlDer(X509_CRL* crl);

// Legacy PKCS #1 form, "RSA PRIVATE KEY".
std::string privateKeyPem(EVP_PKEY* key);
Owned<EVP_PKEY> parsePrivateKeyPem(const std::string& pem);

Owned<EVP_PKEY> generateRsaKey(unsigned bits);

std::chrono::system_clock::time_point toTimePoint(const ASN1_TIME* time);
// As 2024-10-16 06:06:27 +0000 UTC.
std::string formatTime(std::chrono::system_clock::time_point time);
// The same moment one calendar year later (29 February moves to 1 March).
std::chrono::system_clock::time_point oneYearLater(std::chrono::system_clock::time_point time);

}  // namespace sealkeeper::ossl
