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
    // certificate inside one of `protectedDirs`, is logged and skipped; only a
    // directory that cannot be listed is an error.
    Error CertificateRequestsFromDir(const std::string& directory, const std::vector<std::string>& protectedDirs,
                                     std::vector<CertificateRequest>& requests) const;
    bool NoValidAppCertificate(const Certificates& entry, X509* root) const;
    Error CreateAppCertificate(const Certificates& entry, const CAconfig& config) const;

private:
    const CrUtilsOs& os_;
    const CaUtilsImplementation& caUtils_;
};

}  // namespace sealkeeper
