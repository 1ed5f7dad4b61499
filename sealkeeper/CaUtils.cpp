#include "sealkeeper/CaUtils.h"

#include "sealkeeper/RootCert.h"

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include "services/skeleton/Log.h"

#include <ctime>

namespace sealkeeper {

namespace {

constexpr unsigned kRsaBits = 2048;
// Only the owner may read the root key; the certificate and the CRL are readable by everyone.
constexpr unsigned kKeyMode = 0600;
constexpr unsigned kPublicMode = 0644;
const char* const kOpenssl = "/usr/bin/openssl";

// Drops fractions of a second, which the certificate times and the verification time cannot hold.
std::time_t toTimeT(std::chrono::system_clock::time_point time) {
    return std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(time));
}

// Uniform in 0 .. 2^130 - 1.
ossl::Owned<ASN1_INTEGER> randomSerial() {
    unsigned char bytes[17];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return nullptr;
    }
    // 17 bytes are 136 bits. BN_bin2bn takes the first byte as the highest, so keeping 2 of its
    // bits leaves 2 + 16 * 8 = 130. The number is never negative and fits the 20 octets X.509
    // allows for a serial.
    bytes[0] &= 0x03;
    ossl::Owned<BIGNUM> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    if (!number) {
        return nullptr;
    }
    return ossl::Owned<ASN1_INTEGER>(BN_to_ASN1_INTEGER(number.get(), nullptr));
}

// SHA-1 over the DER of the whole SubjectPublicKeyInfo.
ossl::Owned<ASN1_OCTET_STRING> subjectKeyIdentifier(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself, so it must be freed with
    // OPENSSL_free. The digest covers the algorithm as well as the key bits, so it differs from
    // the identifier OpenSSL's own "hash" setting gives by default.
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) {
        return nullptr;
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(der, static_cast<std::size_t>(length), digest);
    OPENSSL_free(der);
    ossl::Owned<ASN1_OCTET_STRING> id(ASN1_OCTET_STRING_new());
    // The setter copies the digest, so the local array may go out of scope.
    if (!id || ASN1_OCTET_STRING_set(id.get(), digest, sizeof digest) != 1) {
        return nullptr;
    }
    return id;
}

bool addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate stands in as issuer and as subject, because it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ossl::Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // Position -1 appends. X509_add_ext stores a copy, so ext is still freed here; a value OpenSSL
    // cannot parse gives a null ext and false.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool setSubject(X509* cert, const std::string& hostname) {
    // This is the certificate's own name object, not a copy, so the entries added below change the
    // certificate directly.
    X509_NAME* name = X509_get_subject_name(cert);
    const std::pair<const char*, std::string> entries[] = {
        {"C", "DE"}, {"ST", "Harlen-Sodmark"}, {"L", "Lindmarsch"}, {"O", "Veltra GmbH"},
        {"OU", "QEVO self signed root ca"}, {"CN", hostname},
    };
    for (const auto& [field, value] : entries) {
        // The length -1 takes the text up to its null byte, and the position -1 with set 0 appends
        // each entry as a separate part. The order of the table is therefore the order in the
        // name.
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                       -1, -1, 0) != 1) {
            return false;
        }
    }
    // Issuer equal to subject is what makes this a self-issued root, so it is copied only once the
    // subject is complete.
    return X509_set_issuer_name(cert, name) == 1;
}

std::string certificatePem(X509* cert) { return ossl::encodePem("CERTIFICATE", ossl::certificateDer(cert)); }

// The root certificate's subject key identifier (absent: null).
const ASN1_OCTET_STRING* keyIdOf(X509* cert) { return X509_get0_subject_key_id(cert); }

}  // namespace

// Creates a CRL without revoked entries, valid for one year from now and signed by the root key.
// The issuer name and key identifier come from the given certificate, so its identifier must be
// final before this is called.
Error CaUtilsImplementation::buildCrl(X509* root, EVP_PKEY* key, std::string& pem) const {
    const auto now = clock_.now();
    ossl::Owned<X509_CRL> crl(X509_CRL_new());
    ossl::Owned<ASN1_INTEGER> number(ASN1_INTEGER_new());
    ossl::Owned<AUTHORITY_KEYID> akid(AUTHORITY_KEYID_new());
    // The chain stops at the first failing step, which leaves that step's reason for lastError.
    // Version 1 here means a v2 CRL, the form that can carry extensions.
    bool built = crl && number && akid && X509_CRL_set_version(crl.get(), 1) == 1 &&
                 X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(root)) == 1 &&
                 ASN1_INTEGER_set(number.get(), 1) == 1 &&
                 X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0) == 1;
    if (built) {
        ossl::Owned<ASN1_TIME> thisUpdate(ASN1_TIME_set(nullptr, toTimeT(now)));
        ossl::Owned<ASN1_TIME> nextUpdate(ASN1_TIME_set(nullptr, toTimeT(ossl::oneYearLater(now))));
        built = thisUpdate && nextUpdate && X509_CRL_set1_lastUpdate(crl.get(), thisUpdate.get()) == 1 &&
                X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get()) == 1;
    }
    // A root without a subject key identifier gets a CRL without the matching extension; this is
    // not an error. The duplicate belongs to akid and is freed with it.
    if (built && keyIdOf(root)) {
        akid->keyid = ASN1_OCTET_STRING_dup(keyIdOf(root));
        built = akid->keyid && X509_CRL_add1_ext_i2d(crl.get(), NID_authority_key_identifier, akid.get(), 0, 0) == 1;
    }
    // Signing returns the signature's size, so zero or less is failure. It comes last because it
    // covers every field set above.
    if (!built || X509_CRL_sign(crl.get(), key, EVP_sha256()) <= 0) {
        const std::string error = ossl::lastError();
        skeleton::log::with({skeleton::log::err(error)}).error("Failed to create CRL");
        return errorOf(error);
    }
    pem = ossl::encodePem("X509 CRL", ossl::crlDer(crl.get()));
    return {};
}

Error CaUtilsImplementation::replaceCaFiles(const std::vector<CaFile>& files) const {
    // Every new file is written complete beside the old ones before any is
    // renamed into place, so a failure leaves the old CA as it was. The
    // certificate goes last: it decides whether a root CA exists, so a crash
    // between the renames leaves a state that the next run makes anew.
    for (const CaFile& file : files) {
        if (Error err = os_.WriteFile(file.path + ".new", file.content, file.mode)) {
            skeleton::log::error("CA: cannot write {} {}", file.path, *err);
            return err;
        }
    }
    for (const CaFile& file : files) {
        // The renames follow the list, so the caller's order decides which files are already new
        // when a later rename fails.
        if (Error err = os_.Rename(file.path + ".new", file.path)) {
            skeleton::log::error("CA: cannot replace {} {}", file.path, *err);
            return err;
        }
    }
    return {};
}

// Key, certificate and CRL are all made in memory first. Nothing on disk changes before
// replaceCaFiles, so an earlier failure leaves the present CA untouched.
Error CaUtilsImplementation::GenerateRootCertificate(const std::string& hostname, const CAconfig& config) const {
    ossl::Owned<ASN1_INTEGER> serial = randomSerial();
    if (!serial) {
        const std::string error = ossl::lastError();
        skeleton::log::error("CA: serial generation failed {}", error);
        return errorOf(error);
    }
    const auto now = clock_.now();
    ossl::Owned<EVP_PKEY> key = ossl::generateRsaKey(kRsaBits);
    if (!key) {
        const std::string error = ossl::lastError();
        skeleton::log::error("CA: key generation error {}", error);
        return errorOf(error);
    }
    ossl::Owned<X509> cert(X509_new());
    ossl::Owned<ASN1_OCTET_STRING> keyId = subjectKeyIdentifier(key.get());
    if (!cert || !keyId) {
        return errorOf("cannot encode the public key: " + ossl::lastError());
    }
    // Version 2 means X.509 v3, which the extensions need. The public key and the identifier come
    // from the same new key, so the CRL built below can point to this certificate.
    const bool built = X509_set_version(cert.get(), 2) == 1 && X509_set_serialNumber(cert.get(), serial.get()) == 1 &&
                       setSubject(cert.get(), hostname) &&
                       ASN1_TIME_set(X509_getm_notBefore(cert.get()), toTimeT(now)) != nullptr &&
                       ASN1_TIME_set(X509_getm_notAfter(cert.get()), toTimeT(ossl::oneYearLater(now))) != nullptr &&
                       X509_set_pubkey(cert.get(), key.get()) == 1 &&
                       addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
                       addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign") &&
                       addExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") &&
                       X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, keyId.get(), 0, 0) == 1;
    // Any change to the certificate after this would make the signature wrong.
    if (!built || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        const std::string error = ossl::lastError();
        skeleton::log::error("CA: root certificate creation error {}", error);
        return errorOf(error);
    }
    const std::string keyPem = ossl::privateKeyPem(key.get());
    // Checked before any file is written, so that an empty key never replaces the old one.
    if (keyPem.empty()) {
        return errorOf("cannot encode the root key: " + ossl::lastError());
    }
    std::string crlPem;
    if (Error err = buildCrl(cert.get(), key.get(), crlPem)) {
        return err;
    }
    if (Error err = replaceCaFiles({{config.pkeyPath(), keyPem, kKeyMode},
                                    {config.crlPath(), crlPem, kPublicMode},
                                    {config.certPath(), certificatePem(cert.get()), kPublicMode}})) {
        return err;
    }
    skeleton::log::info("CA: Root Certificate successfully created");
    return {};
}

// Does nothing when a CRL exists. Otherwise it signs a new CRL with the present root key and also
// rewrites the root certificate with an identifier computed from that key, so that both name the
// same one. Subject, serial, dates and key of the certificate stay as they are.
Error CaUtilsImplementation::AddCRLIfNotPresent(const CAconfig& config) const {
    if (!os_.IsPathNotExisting(config.crlPath())) {
        return {};
    }
    std::string certPem;
    std::string type;
    std::string der;
    // A failed read skips the decoding, and both failures give the same message.
    if (os_.ReadFile(config.certPath(), certPem) || !ossl::decodeFirstPem(certPem, type, der)) {
        return errorOf("failed to parse root certificate PEM");
    }
    ossl::Owned<X509> cert = ossl::parseCertificateDer(der);
    if (!cert) {
        return errorOf("x509: malformed certificate: " + ossl::lastError());
    }
    std::string keyPem;
    if (Error err = os_.ReadFile(config.pkeyPath(), keyPem)) {
        return err;
    }
    ossl::Owned<EVP_PKEY> key = ossl::parsePrivateKeyPem(keyPem);
    if (!key) {
        return errorOf("root key file holds no RSA private key");
    }
    ossl::Owned<ASN1_OCTET_STRING> keyId = subjectKeyIdentifier(key.get());
    bool built = keyId != nullptr;
    if (built) {
        const int index = X509_get_ext_by_NID(cert.get(), NID_subject_key_identifier, -1);
        // The index is negative when the extension is absent. An old one must go first, or the
        // certificate would carry two identifiers; X509_delete_ext hands its ownership over, hence
        // the free.
        if (index >= 0) {
            X509_EXTENSION_free(X509_delete_ext(cert.get(), index));
        }
        // Changing an extension voids the old signature, so the certificate is signed again with
        // the same key.
        built = X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, keyId.get(), 0, 0) == 1 &&
                X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    }
    if (!built) {
        const std::string error = ossl::lastError();
        skeleton::log::error("CA: root certificate creation error {}", error);
        return errorOf(error);
    }
    std::string crlPem;
    if (Error err = buildCrl(cert.get(), key.get(), crlPem)) {
        return err;
    }
    // The CRL first: while it is missing this step runs again, so a crash
    // between the two renames is mended at the next start.
    if (Error err = replaceCaFiles({{config.crlPath(), crlPem, kPublicMode},
                                    {config.certPath(), certificatePem(cert.get()), kPublicMode}})) {
        return err;
    }
    skeleton::log::info("CA: Root Certificate successfully created");
    return {};
}

// Either file missing counts as no root CA, since a certificate without its key cannot sign
// anything.
bool CaUtilsImplementation::NoRootCertificateExisting(const CAconfig& config) const {
    return os_.IsPathNotExisting(config.certPath()) || os_.IsPathNotExisting(config.pkeyPath());
}

bool CaUtilsImplementation::HasCertificateWrongCN(X509* cert, const std::string& hostname) const {
    const std::string cn = webViewOf(cert).commonName;
    // The comparison is exact, including case, so a renamed host makes this true.
    if (cn != hostname) {
        skeleton::log::info("CA: Common Name does not match, is \"{}\" and should be \"{}\"", cn, hostname);
        return true;
    }
    return false;
}

Error CaUtilsImplementation::LoadAppCert(const Certificate& certificate, const std::string& bytes,
                                         ossl::Owned<X509>& parsed) const {
    skeleton::log::info("CA: parsing app cert {}", certificate.file);
    Error typeError;
    const FileType type = certificate.GetFileType(typeError);
    if (typeError) {
        return typeError;
    }
    std::string der = bytes;
    if (type == FileType::PEM) {
        std::string blockType;
        if (!ossl::decodeFirstPem(bytes, blockType, der)) {
            skeleton::log::error("CA: failed to parse app certificate PEM {}", certificate.file);
            return errorOf("failed to parse app certificate PEM");
        }
    }
    parsed = ossl::parseCertificateDer(der);
    if (!parsed) {
        const std::string error = "x509: malformed certificate: " + ossl::lastError();
        skeleton::log::error("CA: can not parse app cert: {}", error);
        return errorOf(error);
    }
    skeleton::log::info("CA: loaded app cert {} successfully", certificate.file);
    return {};
}

// Checks more than the signature: the chain to the root, the validity dates and the use as a TLS
// server certificate. An expired certificate or one not meant for servers is therefore reported as
// invalid too, and so is any certificate when root is null.
bool CaUtilsImplementation::IsCertificateSignatureInvalid(X509* cert, X509* root) const {
    ossl::Owned<X509_STORE> store(X509_STORE_new());
    ossl::Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    std::string error;
    bool valid = false;
    // The store holds only the root and no intermediates are given, so an app certificate passes
    // only when the root issued it directly. The store takes its own reference; the caller keeps
    // root.
    if (store && ctx && root && X509_STORE_add_cert(store.get(), root) == 1 &&
        X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) == 1) {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
        // Without this OpenSSL would compare the dates with the system time instead of clock_.
        X509_VERIFY_PARAM_set_time(param, toTimeT(clock_.now()));
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        valid = X509_verify_cert(ctx.get()) == 1;
        if (!valid) {
            error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
        }
    } else {
        error = root ? ossl::lastError() : "no root certificate loaded";
    }
    // With a null buffer OpenSSL allocates the text, which is why it is copied into a string and
    // then freed.
    char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    const std::string subjectText = subject ? subject : "";
    OPENSSL_free(subject);
    if (!valid) {
        skeleton::log::info("CA: INVALID {} {}", subjectText, error);
        return true;
    }
    skeleton::log::info("CA: valid {} ca ", subjectText);
    return false;
}

// The moment is the caller's, not clock_'s, so a later time can be passed to ask whether the
// certificate will have expired by then. The end itself still counts as valid: with an end of
// 12:00:00, that second gives false and 12:00:01 gives true.
bool CaUtilsImplementation::HasCertificateExpired(X509* cert, std::chrono::system_clock::time_point time) const {
    const auto notAfter = ossl::toTimePoint(X509_get0_notAfter(cert));
    const std::string cn = webViewOf(cert).commonName;
    if (time > notAfter) {
        skeleton::log::info("CA: \"{}\" certificate expired since {}", cn, ossl::formatTime(notAfter));
        return true;
    }
    skeleton::log::info("CA: \"{}\" certificate valid (until {})", cn, ossl::formatTime(notAfter));
    return false;
}

std::string CaUtilsImplementation::FillTemplate(const std::string& text, const std::string& hostname) {
    static const std::string placeholder = "${hostname}";
    std::string filled;
    std::size_t from = 0;
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
        filled.append(text, from, at - from);
        filled += hostname;
        from = at + placeholder.size();
    }
    filled.append(text, from, std::string::npos);
    return filled;
}

Error CaUtilsImplementation::runOpenssl(const std::vector<std::string>& args, const std::string& input,
                                        std::string& output) const {
    proc::Result result = os_.Pipe(kOpenssl, args, input);
    if (Error failed = pipeFailure(kOpenssl, result)) {
        skeleton::log::info("Openssl:{}", result.error);
        skeleton::log::error("{}", *failed);
        return failed;
    }
    if (result.output.empty()) {
        skeleton::log::info("Openssl:{}", result.error);
        return errorOf("openssl wrote nothing");
    }
    output = std::move(result.output);
    return {};
}

Error CaUtilsImplementation::CreateAppCertificateSigningRequest(const std::string& filledConfig,
                                                                const std::string& keyPem,
                                                                std::string& csrPem) const {
    return runOpenssl({"req", "-key", "/dev/stdin", "-config", filledConfig, "-new"}, keyPem, csrPem);
}

Error CaUtilsImplementation::CreateAppSignedCertificate(const Certificates& entry, const std::string& csrPem,
                                                        const std::string& filledExt, const std::string& rootCertFile,
                                                        const std::string& rootKeyFile,
                                                        std::string& certificate) const {
    Error typeError;
    const FileType type = entry.files.certificate.GetFileType(typeError);
    if (typeError) {
        return typeError;
    }
    return runOpenssl({"x509", "-req", "-CA", rootCertFile, "-CAkey", rootKeyFile, "-in", "/dev/stdin", "-outform",
                       type == FileType::DER ? "DER" : "PEM", "-days", "365", "-extfile", filledExt},
                      csrPem, certificate);
}

}  // namespace sealkeeper
