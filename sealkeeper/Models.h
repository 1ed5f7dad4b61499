#pragma once

// Records shared by the modules of the certificate authority.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sealkeeper {

// An operation's failure: empty on success, else the error's text.
using Error = std::optional<std::string>;

inline Error errorOf(std::string text) { return Error{std::move(text)}; }

class RootCertificate;
class CRL;

// The directory and a file name inside it, joined with one "/".
std::string joinPath(const std::string& directory, const std::string& name);
// The directory with one "/" at its end.
std::string withTrailingSlash(std::string directory);

struct CAconfig {
    std::string Path;
    std::string PkeyFile;
    std::string CertFile;
    std::string CrlFile;
    std::string CertificateRequestPath;
    // Read from the operating system at the start of every root CA run.
    std::string hostname;
    std::shared_ptr<RootCertificate> rootCert;
    std::shared_ptr<CRL> crl;

    std::string pkeyPath() const { return joinPath(Path, PkeyFile); }
    std::string certPath() const { return joinPath(Path, CertFile); }
    std::string crlPath() const { return joinPath(Path, CrlFile); }
    std::shared_ptr<RootCertificate> GetRootCertificate() const { return rootCert; }
    std::shared_ptr<CRL> GetCrl() const { return crl; }
};

// Which expiry notices have gone out for the current root CA.
struct NotificationSend {
    bool Month = false;
    bool Week = false;
    bool Day = false;
    bool Expired = false;
    bool operator==(const NotificationSend&) const = default;
};

// The details of the root certificate shown by the web front end.
struct WebViewRootCertificate {
    std::vector<std::string> organization;
    std::vector<std::string> organizationalUnit;
    std::vector<std::string> country;
    std::vector<std::string> province;
    std::vector<std::string> locality;
    std::optional<std::vector<std::string>> dnsNames;  // absent: written as null
    std::string commonName;
    std::string signature;
    std::string signatureAlgorithm;
    std::string notBefore;
    std::string notAfter;
};

}  // namespace sealkeeper
