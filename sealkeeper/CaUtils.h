#pragma once

// Root CA generation, the CRL, and the tests and openssl runs for
// application certificates.

#include "sealkeeper/Clock.h"
#include "sealkeeper/CertificateRequest.h"
#include "sealkeeper/Models.h"
#include "sealkeeper/OpenSsl.h"
#include "sealkeeper/Os.h"

#include <chrono>
#include <string>

namespace sealkeeper {

class CaUtilsImplementation {
public:
    CaUtilsImplementation(const CaUtilsOs& os, const Clock& clock) : os_(os), clock_(clock) {}

    // A new key, root certificate and CRL, all made in memory and then put in
    // place together (see replaceCaFiles).
    Error GenerateRootCertificate(const std::string& hostname, const CAconfig& config) const;
    // When the CRL file is missing: the root certificate re-signed with a
    // subject key identifier, and a CRL.
    Error AddCRLIfNotPresent(const CAconfig& config) const;
    bool NoRootCertificateExisting(const CAconfig& config) const;
    bool HasCertificateWrongCN(X509* cert, const std::string& hostname) const;

    // `bytes` are the content of the certificate's file.
    Error LoadAppCert(const Certificate& certificate, const std::string& bytes, ossl::Owned<X509>& parsed) const;
    bool IsCertificateSignatureInvalid(X509* cert, X509* root) const;
    bool HasCertificateExpired(X509* cert, std::chrono::system_clock::time_point time) const;
    // The template's text with every "${hostname}" replaced.
    static std::string FillTemplate(const std::string& text, const std::string& hostname);
    // The two openssl runs. Neither writes a file: the key and the signing
    // request go in on standard input, the results come back on standard
    // output, so no name anyone else can swap is ever handed to openssl.
    Error CreateAppCertificateSigningRequest(const std::string& filledConfig, const std::string& keyPem,
                                             std::string& csrPem) const;
    Error CreateAppSignedCertificate(const Certificates& entry, const std::string& csrPem,
                                     const std::string& filledExt, const std::string& rootCertFile,
                                     const std::string& rootKeyFile, std::string& certificate) const;

    const Clock& clock() const { return clock_; }

private:
    struct CaFile {
        std::string path;
        std::string content;
        unsigned mode;
    };
    Error buildCrl(X509* root, EVP_PKEY* key, std::string& pem) const;
    Error replaceCaFiles(const std::vector<CaFile>& files) const;
    Error runOpenssl(const std::vector<std::string>& args, const std::string& input, std::string& output) const;

    const CaUtilsOs& os_;
    const Clock& clock_;
};

}  // namespace sealkeeper
