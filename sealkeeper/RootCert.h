#pragma once

// The in-memory holders of the loaded root certificate and CRL. They are
// shared by the CA object, which fills them, and the REST API, which reads
// them while a renewal may run; each guards its two fields with its own lock.

#include "sealkeeper/Models.h"
#include "sealkeeper/OpenSsl.h"
#include "sealkeeper/Os.h"

#include <shared_mutex>
#include <string>

namespace sealkeeper {

class RootCertificate {
public:
    virtual ~RootCertificate() = default;
    virtual std::string GetRaw() const = 0;
    virtual Error GetWebView(WebViewRootCertificate& view) const = 0;
    virtual ossl::SharedX509 GetX509() const = 0;
    virtual Error LoadFromFile(const std::string& path) = 0;
    virtual Error SetRaw(const std::string& bytes) = 0;
};

class CRL {
public:
    virtual ~CRL() = default;
    virtual std::string GetDER() const = 0;
    virtual std::string GetPEM() const = 0;
    virtual Error LoadFromFile(const std::string& path) = 0;
};

class RootCertificateImpl : public RootCertificate {
public:
    explicit RootCertificateImpl(const RootCertOs& os) : os_(os) {}
    std::string GetRaw() const override;
    Error GetWebView(WebViewRootCertificate& view) const override;
    ossl::SharedX509 GetX509() const override;
    Error LoadFromFile(const std::string& path) override;
    Error SetRaw(const std::string& bytes) override;

private:
    const RootCertOs& os_;
    mutable std::shared_mutex dataLock;
    ossl::SharedX509 dataX509;
    std::string dataRaw;
};

class Crl : public CRL {
public:
    explicit Crl(const RootCertOs& os) : os_(os) {}
    std::string GetDER() const override;
    std::string GetPEM() const override;
    Error LoadFromFile(const std::string& path) override;

private:
    const RootCertOs& os_;
    mutable std::shared_mutex mu;
    ossl::SharedCrl X509;
    std::string pem;
};

// The view of any certificate, as GET root/info shows it.
WebViewRootCertificate webViewOf(X509* cert);

}  // namespace sealkeeper
