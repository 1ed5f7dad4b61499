#pragma once

#include "common/http/HttpTypes.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

using Handler = std::function<Response(Request&)>;

// A path pattern such as "qevo/v1/masters/{masterNumber}/ports", split into
// constant segments and path variables.
class PathPattern {
public:
    explicit PathPattern(std::string_view pattern);

    // Matches `path` segment by segment. Runs of '/' before each segment and
    // after the last are skipped, so a leading, trailing or doubled slash is
    // accepted; a variable takes the non-empty text up to the next '/' or '?';
    // anything after '?' is not part of the match. On a match the variables are
    // written to `variables`.
    bool match(std::string_view path, std::map<std::string, std::string, std::less<>>& variables) const;

    const std::string& text() const { return text_; }

private:
    struct Segment {
        std::string text;
        bool variable = false;
    };
    std::string text_;
    std::vector<Segment> segments_;
};

// What a streaming route accepts instead of the server's buffered-body
// limits: its body may be larger than anything held in memory, and may take
// longer than an ordinary request. A pause longer than the server's read
// time-out still ends it.
struct StreamLimits {
    std::size_t maxBodyBytes = 0;
    int timeoutSeconds = 3600;  // the whole request, head included
};

// What a route with a body held in memory takes.
struct BodyRules {
    // Larger bodies get 413 before any of them is read; 0: the server's
    // ServerOptions::maxBodyBytes.
    std::size_t maxBytes = 0;
    // A multipart/form-data body is split into Request::parts before the
    // endpoint runs (at most kMaxBufferedParts parts). Elsewhere such a body
    // reaches the endpoint as the bytes it is, like any other.
    bool multipart = false;
};

// The limit of a route that takes a small JSON document (a setting, a
// command): far above any such document, and small enough that a thousand
// clients sending one at once hold little.
inline constexpr BodyRules kJsonBody{.maxBytes = 64 * 1024};

// Endpoints in registration order; where two patterns match a request, the
// one added first serves it.
class Router {
public:
    struct Route {
        std::string method;
        PathPattern pattern;
        std::string name;
        Handler handler;
        bool streamsBody = false;  // the handler reads the body through request.bodyReader
        StreamLimits streamLimits{};
        BodyRules body{};  // a route that does not stream its body
    };

    void add(std::string method, std::string_view pattern, std::string name, Handler handler, BodyRules body = {});

    // A route whose handler gets the body in pieces, e.g. an upload going
    // straight to a file. The handler runs once the head has arrived (after
    // the interceptor accepted it); what it leaves unread is not read and the
    // connection is closed after the answer.
    //
    //   router.addStreaming("POST", "firmware", "upload", [](http::Request& request) {
    //       http::MultipartReader form(request);          // or read request.bodyReader directly
    //       while (auto part = form.nextPart()) {
    //           std::ofstream file(stagingPath, std::ios::binary);
    //           char buffer[65536];
    //           while (std::size_t n = form.read(buffer, sizeof buffer)) {
    //               file.write(buffer, static_cast<std::streamsize>(n));
    //           }
    //       }
    //       return http::Response::noContent();
    //   }, {.maxBodyBytes = std::size_t{2} << 30});
    void addStreaming(std::string method, std::string_view pattern, std::string name, Handler handler,
                      StreamLimits limits);

    // The first route whose method equals `request.method` exactly and whose
    // pattern matches `request.path`; its variables are stored in the request.
    const Route* route(Request& request) const;

    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

}  // namespace http
