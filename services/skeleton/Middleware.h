#pragma once

// The HTTP routing of the service programs: every request passes the request
// logger, the recoverer and the request time-out, in that order, then the
// routes; handlers are wrapped in the role check.
//
//   skeleton::ServiceRouter router(std::chrono::seconds(300));
//   router.handle("GET", "api/appwarden/v1/docker", skeleton::grantAccessFor({"ADMIN", "EXPERT"},
//       [&](http::Request&) {
//           http::Response response;
//           skeleton::WriteJSON(response, {{"enabled", docker.GetDockerEnabled()}});
//           return response;
//       }));
//   skeleton::HttpService server(config.Server.Host, config.Server.Port, router.build());
//
// Outside the routes: an unknown path gets 404 "404 page not found", a known
// path with another method 405 with "Allow"; neither reaches a role check.
// Patterns are those of http::Router ("sdcard/{device}"); a trailing slash is
// served like the path without it.

#include "common/http/HttpTypes.h"
#include "common/http/Router.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skeleton {

class ServiceRouter {
public:
    // `requestTimeout`: the deadline each request gets (300 s in appwarden, 60 s in sealkeeper).
    explicit ServiceRouter(std::chrono::nanoseconds requestTimeout);

    void handle(std::string method, std::string_view pattern, http::Handler handler);

    // One request through the middlewares and the routes.
    http::Response serve(http::Request& request) const;

    // A router for http::Server that hands every request, of any method and
    // path, to serve() over the routes added so far.
    std::shared_ptr<const http::Router> build() const;

private:
    struct Route {
        std::string method;
        http::PathPattern pattern;
        http::Handler handler;
    };
    http::Response route(http::Request& request) const;

    std::chrono::nanoseconds requestTimeout_;
    std::vector<Route> routes_;
};

// Runs `handler` only for callers whose "X-ROLE" header names one of `roles`,
// without regard to case; others get 403 "Forbidden" in plain text.
http::Handler grantAccessFor(std::vector<std::string> roles, http::Handler handler);

// The deadline of the request served on this thread, when there is one.
// Handlers may watch it; they are not interrupted when it passes.
std::optional<std::chrono::steady_clock::time_point> requestDeadline();

// The request body as the request log shows it: in JSON, the values of every
// member named password, passphrase, secret or token (in any case, at any
// depth) become "******", and a body that is a single JSON string is masked
// whole; a body that is not JSON is shown by its size only.
std::string hideSecrets(std::string_view body);

// "Content-Type: application/json; charset=UTF-8".
void SetContentTypeJSON(http::Response& response);

// 200 with `value` as JSON and a line feed.
void WriteJSON(http::Response& response, const nlohmann::json& value);

// `code` with {"error": err} and a line feed, logged at error; nothing when err is absent.
void WriteErrorResponse(const std::optional<std::string>& err, http::Response& response, int code);

}  // namespace skeleton
