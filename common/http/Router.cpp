#include "common/http/Router.h"

namespace http {

namespace {

std::size_t skipSlashes(std::string_view path, std::size_t pos) {
    while (pos < path.size() && path[pos] == '/') {
        ++pos;
    }
    return pos;
}

std::size_t segmentEnd(std::string_view path, std::size_t pos) {
    while (pos < path.size() && path[pos] != '/' && path[pos] != '?') {
        ++pos;
    }
    return pos;
}

}  // namespace

PathPattern::PathPattern(std::string_view pattern) : text_(pattern) {
    std::size_t pos = 0;
    while (true) {
        pos = skipSlashes(pattern, pos);
        if (pos >= pattern.size()) {
            break;
        }
        std::size_t end = pattern.find('/', pos);
        if (end == std::string_view::npos) {
            end = pattern.size();
        }
        std::string_view segment = pattern.substr(pos, end - pos);
        // The braces must enclose the whole segment: "{id}" is a variable named id, while
        // "{id}.json" is constant text.
        if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
            segments_.push_back({std::string(segment.substr(1, segment.size() - 2)), true});
        } else {
            segments_.push_back({std::string(segment), false});
        }
        pos = end;
    }
}

bool PathPattern::match(std::string_view path, std::map<std::string, std::string, std::less<>>& variables) const {
    // Collected apart, so a failed match leaves the caller's map untouched and a successful one
    // replaces it entirely.
    std::map<std::string, std::string, std::less<>> found;
    std::size_t pos = 0;
    for (const auto& segment : segments_) {
        pos = skipSlashes(path, pos);
        std::size_t end = segmentEnd(path, pos);
        std::string_view token = path.substr(pos, end - pos);
        if (segment.variable) {
            if (token.empty()) {
                return false;
            }
            found[segment.text] = std::string(token);
        } else if (token != segment.text) {
            return false;
        }
        pos = end;
    }
    pos = skipSlashes(path, pos);
    // Path text is left over: "a/{id}" refuses "a/7/b" because `pos` stops at the 'b'.
    if (pos != path.size() && path[pos] != '?') {
        return false;
    }
    variables = std::move(found);
    return true;
}

void Router::add(std::string method, std::string_view pattern, std::string name, Handler handler, BodyRules body) {
    routes_.push_back(
        Route{std::move(method), PathPattern(pattern), std::move(name), std::move(handler), false, {}, body});
}

void Router::addStreaming(std::string method, std::string_view pattern, std::string name, Handler handler,
                          StreamLimits limits) {
    routes_.push_back(
        Route{std::move(method), PathPattern(pattern), std::move(name), std::move(handler), true, limits, {}});
}

// The result points into routes_, so adding a route later may invalidate it. Null does not tell an
// unknown path from a known one with another method.
const Router::Route* Router::route(Request& request) const {
    for (const auto& route : routes_) {
        if (route.method == request.method && route.pattern.match(request.path, request.pathVariables)) {
            return &route;
        }
    }
    return nullptr;
}

}  // namespace http
