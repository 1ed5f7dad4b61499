#pragma once

// The REST API of the certificate authority: the root certificate's details,
// the root certificate and CRL as PEM or DER, the request to replace the root
// CA and whether that is still running.

#include "sealkeeper/Ca.h"
#include "sealkeeper/RootCert.h"

#include "common/http/HttpTypes.h"
#include "common/http/Router.h"

#include <memory>
#include <string>

namespace sealkeeper {

// services: the thin layer between the handlers and the holders and CA object.
class CertificateService {
public:
    CertificateService(std::shared_ptr<RootCertificate> rootcert, std::shared_ptr<CRL> crl, Reneweable& ca)
        : rootcert_(std::move(rootcert)), crl_(std::move(crl)), ca_(ca) {}

    // "pem" and "crt" give the file as read (PEM); any other value DER.
    std::string GetCertificateFile(const std::string& format) const;
    std::string GetCrlFile(const std::string& format) const;
    Error GetInfo(WebViewRootCertificate& view) const;
    bool IsRenewing() const { return ca_.IsRenewing(); }
    Error RenewRootCA(const RestartReleasePtr& release) { return ca_.RenewRootCA(release); }

private:
    std::shared_ptr<RootCertificate> rootcert_;
    std::shared_ptr<CRL> crl_;
    Reneweable& ca_;
};

// api: one handler per route; each writes exactly one answer.
class CertificateHandlerImpl {
public:
    explicit CertificateHandlerImpl(CertificateService& service) : certificateService(service) {}

    http::Response GetInfo(http::Request& request);
    http::Response GetCert(http::Request& request);
    http::Response GetCrl(http::Request& request);
    http::Response GetRenewStatus(http::Request& request);
    http::Response PostRenewRootCA(http::Request& request);

    // How long a REST renewal holds back the applications' restart commands
    // when its answer takes longer.
    static constexpr std::chrono::seconds kRestartHold{15};

private:
    CertificateService& certificateService;
};

// Every route under "/api/sealkeeper/v1/root" behind the service middlewares
// and the role check; the handler must outlive the router.
std::shared_ptr<const http::Router> NewRouter(CertificateHandlerImpl& handler);
constexpr std::chrono::seconds kRequestTimeout{60};

// The view as the info route writes it, keys in their fixed order.
std::string webViewJson(const WebViewRootCertificate& view);

}  // namespace sealkeeper
