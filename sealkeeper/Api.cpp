#include "sealkeeper/Api.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace sealkeeper {

namespace {

bool pemWanted(const std::string& format) { return format == "pem" || format == "crt"; }

std::string certificateDerOf(const ossl::SharedX509& cert) { return cert ? ossl::certificateDer(cert.get()) : ""; }

const char* const kJson = "application/json; charset=UTF-8";

http::Response errorAnswer(int status, const std::string& text) {
    spdlog::error("{}", text);
    return http::Response::withBody(status, nlohmann::json{{"error", text}}.dump() + "\n", kJson);
}

}  // namespace

std::string webViewJson(const WebViewRootCertificate& view) {
    nlohmann::ordered_json json;
    json["organization"] = view.organization;
    json["organizationalUnit"] = view.organizationalUnit;
    json["country"] = view.country;
    json["province"] = view.province;
    json["locality"] = view.locality;
    json["dnsNames"] = view.dnsNames ? nlohmann::ordered_json(*view.dnsNames) : nlohmann::ordered_json(nullptr);
    json["commonName"] = view.commonName;
    json["signature"] = view.signature;
    json["signatureAlgorithm"] = view.signatureAlgorithm;
    json["notBefore"] = view.notBefore;
    json["notAfter"] = view.notAfter;
    return json.dump();
}

std::string CertificateService::GetCertificateFile(const std::string& format) const {
    return pemWanted(format) ? rootcert_->GetRaw() : certificateDerOf(rootcert_->GetX509());
}

std::string CertificateService::GetCrlFile(const std::string& format) const {
    return pemWanted(format) ? crl_->GetPEM() : crl_->GetDER();
}

Error CertificateService::GetInfo(WebViewRootCertificate& view) const { return rootcert_->GetWebView(view); }

http::Response CertificateHandlerImpl::GetInfo(http::Request&) {
    WebViewRootCertificate view;
    if (Error err = certificateService.GetInfo(view)) {
        spdlog::error("No root cerificate present");
        return errorAnswer(500, *err);
    }
    return http::Response::withBody(200, webViewJson(view) + "\n", kJson);
}

http::Response CertificateHandlerImpl::GetCert(http::Request& request) {
    const std::string format = request.queryValue("format").value_or("");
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
    return http::Response::withBody(200, certificateService.IsRenewing() ? "true\n" : "false\n", kJson);
}

http::Response CertificateHandlerImpl::PostRenewRootCA(http::Request&) {
    // Independent of the request: the restarts wait for the answer, not for the connection.
    auto release = std::make_shared<RestartRelease>(std::chrono::steady_clock::now() + kRestartHold);
    const Error err = certificateService.RenewRootCA(release);
    http::Response answer = err ? errorAnswer(500, *err) : http::Response::noContent();
    release->release();
    return answer;
}

}  // namespace sealkeeper
