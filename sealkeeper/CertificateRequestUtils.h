#pragma once

// Reading the request directory, and testing and making one application
// certificate.

#include "sealkeeper/CaUtils.h"
#include "sealkeeper/CertificateRequest.h"
#include "sealkeeper/HeldDirectory.h"
#include "sealkeeper/Os.h"

#include <string>
#include <vector>

namespace sealkeeper {

// A request file as read, and where it lies (for the log).
struct LoadedRequest {
    std::string path;
    CertificateRequest request;
};

// The directories one certificate's key and certificate go into, held open
// from the check of what is there until both are written.
struct AppOutputs {
    HeldDirectory keyDir;
    HeldDirectory certDir;
    std::string keyName;
    std::string certName;
};

class CertificateRequestUtils {
public:
    CertificateRequestUtils(const CertificateRequestUtilsOs& os, const CaUtilsImplementation& caUtils)
        : os_(os), caUtils_(caUtils) {}

    // Every "*.json" file of the directory (which ends in "/"), in name order.
    // A file that is no regular file of at most 1 MiB, cannot be decoded, or
    // names an output that cannot be written safely (see OpenOutputs), an
    // owner that does not exist or a template that cannot be read, is logged
    // and skipped; only a directory that cannot be listed is an error.
    Error CertificateRequestsFromDir(const std::string& directory, const std::vector<std::string>& protectedDirs,
                                     std::vector<LoadedRequest>& requests) const;
    // Opens the directories of the entry's key and certificate without
    // following a link; refused when one lies in `protectedDirs`, or when
    // something other than a regular file or a link is at an output.
    Error OpenOutputs(const Certificates& entry, const std::vector<std::string>& protectedDirs,
                      AppOutputs& outputs) const;
    // Also true when the certificate's public key is not that of the key file.
    bool NoValidAppCertificate(const Certificates& entry, const AppOutputs& outputs, X509* root) const;
    // The key and certificate are made in memory, each written under a
    // staged name in its held directory with its mode and owner and renamed
    // over its target: a link at the target is replaced, never written through.
    Error CreateAppCertificate(const Certificates& entry, const AppOutputs& outputs, const CAconfig& config) const;

    // Told each staged write's moments (tests race there).
    void observeStaging(StagingObserver observer) { observer_ = std::move(observer); }

private:
    Error checkRequest(const CertificateRequest& request, const HeldDirectory& requestDir,
                       const std::vector<std::string>& protectedDirs) const;
    bool keyDoesNotMatch(X509* cert, const AppOutputs& outputs, const std::string& keyFile) const;

    const CertificateRequestUtilsOs& os_;
    const CaUtilsImplementation& caUtils_;
    StagingObserver observer_;
};

}  // namespace sealkeeper
