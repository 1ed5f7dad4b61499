#pragma once

#include "common/http/HttpTypes.h"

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

// Endpoints in registration order; where two patterns match a request, the
// one added first serves it.
class Router {
public:
    struct Route {
        std::string method;
        PathPattern pattern;
        std::string name;
        Handler handler;
    };

    void add(std::string method, std::string_view pattern, std::string name, Handler handler);

    // The first route whose method equals `request.method` exactly and whose
    // pattern matches `request.path`; its variables are stored in the request.
    const Route* route(Request& request) const;

    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

}  // namespace http
