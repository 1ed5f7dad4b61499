#pragma once

// Root CA generation, the CRL, and the tests and openssl runs for
// application certificates.

#include "sealkeeper/Clock.h"
#include "sealkeeper/CrModel.h"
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

    Error LoadAppCert(const Certificate& certificate, ossl::Owned<X509>& parsed) const;
    bool IsCertificateSignatureInvalid(X509* cert, X509* root) const;
    bool HasCertificateExpired(X509* cert, std::chrono::system_clock::time_point time) const;
    Error ReplacePlaceholdersInTemplate(const std::string& source, const std::string& target,
                                        const std::string& hostname) const;
    // The two openssl runs; each writes only the file named by its last argument.
    Error CreateAppCertificateSigningRequest(const std::string& filledConfig, const std::string& keyFile,
                                             const std::string& csrFile) const;
    Error CreateAppSignedCertificate(const Certificates& entry, const std::string& csrFile,
                                     const std::string& filledExt, const std::string& rootCertFile,
                                     const std::string& rootKeyFile, const std::string& certFile) const;

    const Clock& clock() const { return clock_; }

private:
    struct CaFile {
        std::string path;
        std::string content;
        unsigned mode;
    };
    Error buildCrl(X509* root, EVP_PKEY* key, std::string& pem) const;
    Error replaceCaFiles(const std::vector<CaFile>& files) const;
    Error runOpenssl(const std::vector<std::string>& args) const;

    const CaUtilsOs& os_;
    const Clock& clock_;
};

}  // namespace sealkeeper
