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

// How the request log shows the bodies sent to a route.
enum class BodyLog {
    MaskSecretKeys,  // the values under secret keys (see hideSecrets)
    MaskAll,         // every text and number: the whole body is a secret (a passphrase)
    SizeOnly,        // its size alone: what a request no route takes sends (a misspelled secret route)
};

class ServiceRouter {
public:
    // `requestTimeout`: the deadline each request gets (300 s in appwarden, 60 s in sealkeeper).
    explicit ServiceRouter(std::chrono::nanoseconds requestTimeout);

    // The request log shows the body of a request no route takes by its size
    // alone. A request that a route takes on a path that reads as a MaskAll
    // route's (in another case, with "." or ".." segments, ";parameters" or
    // blanks around a segment) has its body masked whole.
    void handle(std::string method, std::string_view pattern, http::Handler handler,
                BodyLog bodyLog = BodyLog::MaskSecretKeys);

    // One request through the middlewares and the routes.
    http::Response serve(http::Request& request) const;

    // A router for http::Server that hands every request, of any method and
    // path, to serve() over the routes added so far.
    std::shared_ptr<const http::Router> build() const;

private:
    struct Route {
        std::string method;
        http::PathPattern pattern;
        http::PathPattern canonicalPattern;  // in lower case, for canonicalPath()
        http::Handler handler;
        BodyLog bodyLog;
    };
    http::Response route(http::Request& request) const;
    BodyLog bodyLogFor(const http::Request& request) const;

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
// whole; a body that is not JSON is shown by its size only. With MaskAll every
// text (member names too) and every number becomes "******"; with SizeOnly the
// body is "<N bytes>". Shown up to 1 KiB, then "… N bytes" with the body's size.
std::string hideSecrets(std::string_view body, BodyLog mode = BodyLog::MaskSecretKeys);

// `path` as a lenient server would read it, in lower case: ";parameters" and the
// blanks around each segment dropped, empty and "." segments left out, ".."
// taking back the segment before it. "/API/v1/x/../Pass;x/ " reads "api/v1/pass".
std::string canonicalPath(std::string_view path);

// The body parsed as JSON. On failure `error` tells where and what kind of
// fault it is and never quotes the body: a body may carry a secret, and the
// text reaches both the log and the answer.
std::optional<nlohmann::json> parseBody(std::string_view body, std::string& error);

// The body as a JSON value of type T ("json: cannot unmarshal number into
// value of type bool" when it is JSON of another type; null is refused too).
template <class T>
std::optional<T> decodeBody(std::string_view body, const char* typeName, std::string& error) {
    std::optional<nlohmann::json> value = parseBody(body, error);
    if (!value) return std::nullopt;
    if (!value->is_null()) {
        try {
            return value->get<T>();
        } catch (const nlohmann::json::exception&) {
        }
    }
    error = std::string("json: cannot unmarshal ") + value->type_name() + " into value of type " + typeName;
    return std::nullopt;
}

// "Content-Type: application/json; charset=UTF-8".
void SetContentTypeJSON(http::Response& response);

// 200 with `value` as JSON and a line feed.
void WriteJSON(http::Response& response, const nlohmann::json& value);

// `code` with {"error": err} and a line feed, logged at error; nothing when err is absent.
void WriteErrorResponse(const std::optional<std::string>& err, http::Response& response, int code);

}  // namespace skeleton
