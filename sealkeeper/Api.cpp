/*
 * Serves the REST routes for the root certificate, the CRL and the root renewal. NewRouter ties
 * each route to a handler method behind a role check. The handler methods check the query, ask
 * CertificateService and turn an Error into an error answer with status 500. CertificateService
 * reads the shared certificate and CRL holders and hands a renewal to the CA object. The routes
 * refer to the handler, and the handler to the service, so both must outlive the router.
 */
#include "sealkeeper/Api.h"

#include "services/skeleton/JsonText.h"
#include "services/skeleton/Log.h"
#include "services/skeleton/Middleware.h"

#include <nlohmann/json.hpp>

namespace sealkeeper {

namespace {

// The match is exact and case-sensitive: "PEM" or "cer" is not an error but selects DER.
bool pemWanted(const std::string& format) { return format == "pem" || format == "crt"; }

// A null certificate gives an empty string, so the encoder is not called on null here.
std::string certificateDerOf(const ossl::SharedX509& cert) { return cert ? ossl::certificateDer(cert.get()) : ""; }

http::Response errorAnswer(int status, const std::string& text) {
    http::Response response;
    skeleton::WriteErrorResponse(text, response, status);
    return response;
}

http::Response jsonAnswer(std::string body) {
    http::Response response;
    skeleton::SetContentTypeJSON(response);
    response.status = 200;
    response.body = std::move(body) + "\n";
    return response;
}

}  // namespace

// A nlohmann::json object sorts its keys by name and would put commonName first. So only the
// values are json here, and the braces, colons and commas are added by hand. Missing dnsNames are
// written as null, not left out.
std::string webViewJson(const WebViewRootCertificate& view) {
    // Written member by member, since the keys keep this order.
    const std::pair<const char*, nlohmann::json> members[] = {
        {"organization", view.organization},
        {"organizationalUnit", view.organizationalUnit},
        {"country", view.country},
        {"province", view.province},
        {"locality", view.locality},
        {"dnsNames", view.dnsNames ? nlohmann::json(*view.dnsNames) : nlohmann::json(nullptr)},
        {"commonName", view.commonName},
        {"signature", view.signature},
        {"signatureAlgorithm", view.signatureAlgorithm},
        {"notBefore", view.notBefore},
        {"notAfter", view.notAfter},
    };
    std::string text = "{";
    for (const auto& [key, value] : members) {
        // The text is longer than the opening brace once one member is in it, so the comma goes
        // only between members.
        if (text.size() > 1) {
            text += ',';
        }
        text += skeleton::detail::jsonText(key) + ":" + skeleton::detail::jsonText(value);
    }
    return text + "}";
}

std::string CertificateService::GetCertificateFile(const std::string& format) const {
    // PEM is the file's text as it was read, while DER is encoded anew from the parsed
    // certificate.
    return pemWanted(format) ? rootcert_->GetRaw() : certificateDerOf(rootcert_->GetX509());
}

std::string CertificateService::GetCrlFile(const std::string& format) const {
    return pemWanted(format) ? crl_->GetPEM() : crl_->GetDER();
}

Error CertificateService::GetInfo(WebViewRootCertificate& view) const { return rootcert_->GetWebView(view); }

http::Response CertificateHandlerImpl::GetInfo(http::Request&) {
    WebViewRootCertificate view;
    if (Error err = certificateService.GetInfo(view)) {
        skeleton::log::error("No root cerificate present");
        return errorAnswer(500, *err);
    }
    return jsonAnswer(webViewJson(view));
}

http::Response CertificateHandlerImpl::GetCert(http::Request& request) {
    const std::string format = request.queryValue("format").value_or("");
    // A missing parameter was turned into an empty string above, so "?format=" and no format at
    // all both get the 400.
    if (format.empty()) {
        return errorAnswer(400, "format query param missing");
    }
    return http::Response::withBody(200, certificateService.GetCertificateFile(format), "application/x-x509-cert");
}

http::Response CertificateHandlerImpl::GetCrl(http::Request& request) {
    const std::string format = request.queryValue("format").value_or("");
    if (format.empty()) {
        return errorAnswer(400, "format query param missing");
    }
    return http::Response::withBody(200, certificateService.GetCrlFile(format), "application/pkix-crl");
}

http::Response CertificateHandlerImpl::GetRenewStatus(http::Request&) {
    return jsonAnswer(certificateService.IsRenewing() ? "true" : "false");
}

// The renewal runs inside the request: the 204 comes after RenewRootCA has returned, while
// restarts it started may still be running. Clients follow those through the status route.
http::Response CertificateHandlerImpl::PostRenewRootCA(http::Request&) {
    // Independent of the request: the restarts wait for the answer, not for the connection.
    auto release = std::make_shared<RestartRelease>(std::chrono::steady_clock::now() + kRestartHold);
    const Error err = certificateService.RenewRootCA(release);
    http::Response answer = err ? errorAnswer(500, *err) : http::Response::noContent();
    // Reached on failure as on success, so whatever waits on the release need not sit out the full
    // 15 seconds of kRestartHold.
    release->release();
    return answer;
}

std::shared_ptr<const http::Router> NewRouter(CertificateHandlerImpl& handler) {
    skeleton::ServiceRouter router(kRequestTimeout);
    const std::vector<std::string> readers{"ADMIN", "EXPERT"};
    const std::vector<std::string> admins{"ADMIN"};
    const std::string root = "api/sealkeeper/v1/root";
    // The returned function outlives this call inside the router, so it copies the method pointer
    // and refers to nothing local, only to the caller's handler.
    const auto bind = [&handler](http::Response (CertificateHandlerImpl::*method)(http::Request&)) {
        return [&handler, method](http::Request& request) { return (handler.*method)(request); };
    };
    router.handle("GET", root + "/info", skeleton::grantAccessFor(readers, bind(&CertificateHandlerImpl::GetInfo)));
    router.handle("GET", root + "/cert", skeleton::grantAccessFor(readers, bind(&CertificateHandlerImpl::GetCert)));
    router.handle("GET", root + "/crl", skeleton::grantAccessFor(readers, bind(&CertificateHandlerImpl::GetCrl)));
    // Changing the CA needs ADMIN; EXPERT may read everything, including the renewal status.
    router.handle("POST", root + "/renew", skeleton::grantAccessFor(admins, bind(&CertificateHandlerImpl::PostRenewRootCA)));
    router.handle("GET", root + "/renew/status",
                  skeleton::grantAccessFor(readers, bind(&CertificateHandlerImpl::GetRenewStatus)));
    return router.build();
}

}  // namespace sealkeeper
