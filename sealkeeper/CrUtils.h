#pragma once

// Reading the request directory, and testing and making one application
// certificate.

#include "sealkeeper/CaUtils.h"
#include "sealkeeper/CrModel.h"
#include "sealkeeper/Os.h"

#include <string>
#include <vector>

namespace sealkeeper {

class CrUtilsImplementation {
public:
    CrUtilsImplementation(const CrUtilsOs& os, const CaUtilsImplementation& caUtils) : os_(os), caUtils_(caUtils) {}

    // Every "*.json" file of the directory (which ends in "/"), in name order.
    // A file that cannot be read or decoded, or that names a key or
    // certificate whose directory, with every link resolved, is missing or
    // lies inside one of `protectedDirs`, is logged and skipped; only a
    // directory that cannot be listed is an error.
    Error CertificateRequestsFromDir(const std::string& directory, const std::vector<std::string>& protectedDirs,
                                     std::vector<CertificateRequest>& requests) const;
    // Also true when the certificate's public key is not that of the key file.
    bool NoValidAppCertificate(const Certificates& entry, X509* root) const;
    // Every file is made under a temporary name in the resolved directory of
    // its target, given its mode and owner there, and then renamed over the
    // target: a link at the target is replaced, never written through.
    Error CreateAppCertificate(const Certificates& entry, const CAconfig& config) const;

private:
    // The directory `file` is to be written in, with every link resolved;
    // refused when it lies inside one of `protectedDirs`.
    Error outputDirectory(const std::string& file, const std::vector<std::string>& protectedDirs,
                          std::string& directory) const;
    Error refuseProtected(const CertificateRequest& request, const std::vector<std::string>& protectedDirs) const;
    bool keyDoesNotMatch(X509* cert, const std::string& keyFile) const;
    void removeStaleTempFiles(const std::string& directory) const;

    const CrUtilsOs& os_;
    const CaUtilsImplementation& caUtils_;
};

}  // namespace sealkeeper
