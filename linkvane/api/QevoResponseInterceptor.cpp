#include "linkvane/api/QevoResponseInterceptor.h"

std::optional<http::Response> QevoResponseInterceptor::intercept(const http::Request& request) const {
    auto role = request.header("X-ROLE");
    if (role && (*role == "ADMIN" || *role == "EXPERT")) {
        return std::nullopt;
    }
    if (request.method == "GET" &&
        (request.target == "/qevo/v1/gateway/identification" || request.target == "/qevo/v1/gateway/identification/")) {
        return std::nullopt;
    }
    // A fixed text, not an ErrorDto of the error table: it carries no Content-Type.
    return http::Response::withBody(403, R"({"code": 150, "message": "Permission denied"})", "");
}
