/*
 * Takes each request from the framework's router through one chain: build() leads its patterns to
 * serve(), which opens the log line, sets the deadline, catches faults and calls route(), and
 * route() runs the first fitting handler. The deadline lives in a thread-local variable, so a
 * handler reads its own through requestDeadline() on the thread that serves it. Bodies reach the
 * request log through hideSecrets(), in the mode that bodyLogFor() picks before the handler runs.
 * Routes must be added before build(), which copies them.
 */
#include "services/skeleton/Middleware.h"

#include "common/text/Case.h"
#include "common/text/QuotedText.h"
#include "common/text/Trim.h"
#include "services/skeleton/JsonText.h"
#include "services/skeleton/Log.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>

namespace skeleton {

namespace {

using Clock = std::chrono::steady_clock;

// Set for the length of one serve() call and empty outside it. A thread that a handler starts does
// not see the deadline here and must be given it.
thread_local std::optional<Clock::time_point> currentDeadline;

using veltra::text::lower;
using veltra::text::upper;

http::Response plainText(int status, std::string body) {
    http::Response response = http::Response::withBody(status, std::move(body), "text/plain; charset=utf-8");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

// A handler that returned a Response it never touched wrote nothing.
bool wroteNothing(const http::Response& response) {
    // One header or a status of 204 is enough to count as an answer, which serve() then sends even
    // after the deadline.
    return response.status == 200 && response.body.empty() && response.contentType.empty() &&
           response.headers.empty() && !response.closeConnection;
}

// Compares whole names: "PassWord" is a secret key, "password2" is not.
bool isSecretKey(const std::string& key) {
    const std::string name = lower(key);
    return name == "password" || name == "passphrase" || name == "secret" || name == "token";
}

// Works in place. An object or array under a secret key is replaced whole, without a look inside,
// and a null stays to show that no value was sent: {"user":"a","Token":[1,2]} becomes
// {"user":"a","Token":"******"}.
void maskSecrets(nlohmann::ordered_json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretKey(it.key()) && !it.value().is_null()) {
                it.value() = "******";
            } else {
                maskSecrets(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) maskSecrets(element);
    }
}

// Every text and number as "******"; the shape, booleans and nulls stay.
void writeAllMasked(std::string& out, const nlohmann::ordered_json& value) {
    // Writes text directly because the member names all become the same: a JSON object would keep
    // just one of them. {"a":1,"b":[true,"x"]} gives {"******":"******","******":[true,"******"]}.
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& member : value) {
            if (!first) out += ',';
            first = false;
            out += "\"******\":";
            writeAllMasked(out, member);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            writeAllMasked(out, element);
        }
        out += ']';
    } else if (value.is_string() || value.is_number()) {
        out += "\"******\"";
    } else {
        out += value.dump();
    }
}

// The kind and place of a JSON fault, as the library words them, without the
// part that repeats what it read.
std::string describeJsonFault(const nlohmann::json::exception& e) {
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
        std::string text = parse->what();
        // Drops the prefix "[json.exception.parse_error.101] ". The rfind() at 0 is a starts-with
        // test, so a "] " further on in another message cuts nothing.
        if (auto at = text.find("] "); at != std::string::npos && text.rfind("[json.exception.", 0) == 0) {
            text.erase(0, at + 2);
        }
        // From here on the library quotes the input, so the rest must go.
        if (auto read = text.find("; last read"); read != std::string::npos) text.resize(read);
        // Wording of another form is replaced by the byte position, which cannot quote the body.
        if (text.rfind("parse error at line ", 0) == 0) return "invalid JSON: " + text;
        return "invalid JSON at byte " + std::to_string(parse->byte);
    }
    // A number such as 1e999 fits no double. The library reports it as out_of_range, not as
    // parse_error, so the cast above misses it.
    if (e.id == 406) return "invalid JSON: a number is out of range";
    return "invalid JSON";
}

// Deeper nesting is not parsed for the log: writing it would recurse that deep.
constexpr int kMaxLoggedDepth = 64;

// Counts brackets outside strings without parsing: 64 open ones pass, the 65th returns true. A
// body that closes more than it opens is left for the parser to reject.
bool nestedTooDeep(std::string_view body) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (inString) {
            // Skips the escaped character, so \" does not end the string. After a backslash in
            // last place, i passes the end and the loop stops.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxLoggedDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The fault and where it was caught, for whoever reads standard error.
void reportFault(const http::Request& request, const std::string& what) {
    std::string head = "panic: " + what + " (" + request.method + " " + request.target + ")\n";
    std::fwrite(head.data(), 1, head.size(), stderr);
    void* frames[64];
    // The handler's frames are already unwound, so the trace starts from the catch block in
    // serve() and not from the throw.
    int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    std::fflush(stderr);
}

// Writes the request's debug line when the request is done, also when a
// framework refusal leaves the chain as an exception.
class RequestLogLine {
public:
    // The level is read once. A request that began with debug off stays unlogged even if the level
    // changes meanwhile, since its fields were not filled.
    RequestLogLine(const http::Request& request, BodyLog mode) : enabled_(log::enabled(log::Level::Debug)) {
        if (!enabled_) return;
        start_ = Clock::now();
        method_ = request.method;
        // Cut as bodies are: a request line and a header may be kilobytes long.
        target_ = veltra::text::cutForLog(request.target);
        role_ = veltra::text::cutForLog(request.header("X-ROLE").value_or(""));
        // Masked before the handler runs: the handler may change the request.
        body_ = hideSecrets(request.body, mode);
    }
    ~RequestLogLine() {
        if (enabled_) {
            log::debug("{} {} {} {} {}", method_, target_, role_, body_, log::formatDuration(Clock::now() - start_));
        }
    }

private:
    bool enabled_;
    Clock::time_point start_;
    std::string method_, target_, role_, body_;
};

// Puts the earlier value back instead of clearing it, also when an exception passes, so a serve()
// nested in a handler leaves the outer deadline intact.
class DeadlineScope {
public:
    explicit DeadlineScope(Clock::time_point deadline) : previous_(currentDeadline) { currentDeadline = deadline; }
    ~DeadlineScope() { currentDeadline = previous_; }

private:
    std::optional<Clock::time_point> previous_;
};

// Any path with up to this many segments reaches ServiceRouter::serve.
constexpr int kMaxSegments = 32;

}  // namespace

ServiceRouter::ServiceRouter(std::chrono::nanoseconds requestTimeout) : requestTimeout_(requestTimeout) {}

// The order of calls matters, as the first fitting route wins. The method is compared exactly, so
// it must be given in the case that requests use.
void ServiceRouter::handle(std::string method, std::string_view pattern, http::Handler handler, BodyLog bodyLog) {
    routes_.push_back(Route{std::move(method), http::PathPattern(pattern), http::PathPattern(lower(std::string(pattern))),
                            std::move(handler), bodyLog});
}

// Finds the route that route() would run; a mode other than MaskSecretKeys settles it. Otherwise
// the canonical path is held against the MaskAll routes. With "vault/{name}" added before a
// MaskAll route "vault/unlock", a request to /vault/UNLOCK runs the first, yet reads
// "vault/unlock" and is masked whole.
BodyLog ServiceRouter::bodyLogFor(const http::Request& request) const {
    std::map<std::string, std::string, std::less<>> variables;
    const auto taken = std::find_if(routes_.begin(), routes_.end(), [&](const Route& route) {
        return route.method == request.method && route.pattern.match(request.path, variables);
    });
    // Nothing reads the body of a request no route takes; it may still be a
    // secret sent to a misspelled route.
    if (taken == routes_.end()) return BodyLog::SizeOnly;
    if (taken->bodyLog != BodyLog::MaskSecretKeys) return taken->bodyLog;
    const std::string canonical = canonicalPath(request.path);
    // The method is not compared here: a PUT on a path that reads as a POST route's secret path is
    // masked too.
    for (const auto& route : routes_) {
        if (route.bodyLog == BodyLog::MaskAll && route.canonicalPattern.match(canonical, variables)) {
            return BodyLog::MaskAll;
        }
    }
    return BodyLog::MaskSecretKeys;
}

http::Response ServiceRouter::serve(http::Request& request) const {
    // Stands outside the try block, so the line is written last and its time includes a fault's
    // report.
    RequestLogLine logLine(request, bodyLogFor(request));
    // The recoverer: an unexpected fault of a handler becomes an empty 500 and the
    // process goes on serving. The framework's own refusals (binding errors) pass.
    try {
        // The time-out.
        const auto deadline = Clock::now() + requestTimeout_;
        DeadlineScope scope(deadline);
        http::Response response = route(request);
        // The time is checked once the handler has returned. With a limit of 60 s, an untouched
        // Response after 61 s becomes a 504, while a filled one is still sent.
        if (Clock::now() > deadline && wroteNothing(response)) {
            return http::Response{504, {}, {}, {}, false};
        }
        return response;
    } catch (const http::HttpError&) {
        // Must come before the clauses below, which would turn the refusal into a 500.
        throw;
    } catch (const std::exception& e) {
        reportFault(request, e.what());
    } catch (...) {
        reportFault(request, "unknown fault");
    }
    return http::Response{500, {}, {}, {}, false};
}

// Routes that fit the path but not the method leave their methods in `allowed`. With GET and PUT
// on one path, a POST gets 405 and "Allow: GET, PUT"; an empty list means that no pattern fitted.
http::Response ServiceRouter::route(http::Request& request) const {
    std::vector<std::string> allowed;
    for (const auto& route : routes_) {
        // A new map for each route keeps the captures of one pattern from reaching another route's
        // handler.
        std::map<std::string, std::string, std::less<>> variables;
        if (!route.pattern.match(request.path, variables)) continue;
        if (route.method == request.method) {
            request.pathVariables = std::move(variables);
            return route.handler(request);
        }
        if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) allowed.push_back(route.method);
    }
    if (allowed.empty()) {
        return plainText(404, "404 page not found\n");
    }
    std::string allow;
    for (const auto& method : allowed) allow += (allow.empty() ? "" : ", ") + method;
    http::Response response{405, {}, {}, {}, false};
    response.headers.emplace_back("Allow", allow);
    return response;
}

std::shared_ptr<const http::Router> ServiceRouter::build() const {
    // http::Router only knows routes of one method and a fixed number of
    // segments, so every method gets a pattern for each number of segments, all
    // handing the request to our own chain over a copy of the routes.
    auto self = std::make_shared<const ServiceRouter>(*this);
    auto router = std::make_shared<http::Router>();
    http::Handler entry = [self](http::Request& request) { return self->serve(request); };
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        std::string pattern;
        // Gives 33 patterns for each method: "", "/{s0}", "/{s0}/{s1}" and so on up to 32
        // segments. route() replaces these captures with those of the route it runs.
        for (int segments = 0; segments <= kMaxSegments; ++segments) {
            // The services take small JSON documents only: no body of theirs is larger.
            router->add(method, pattern, "skeleton", entry, http::kJsonBody);
            pattern += "/{s" + std::to_string(segments) + "}";
        }
    }
    return router;
}

// Roles are put in upper case once, the header at each request, so {"Admin"} accepts "admin". The
// header is compared as one name: "ADMIN,EXPERT" matches neither role.
http::Handler grantAccessFor(std::vector<std::string> roles, http::Handler handler) {
    for (auto& role : roles) role = upper(role);
    return [roles = std::move(roles), handler = std::move(handler)](http::Request& request) {
        const std::string role = upper(request.header("X-ROLE").value_or(""));
        if (std::find(roles.begin(), roles.end(), role) == roles.end()) {
            return plainText(403, "Forbidden\n");
        }
        return handler(request);
    };
}

std::optional<std::chrono::steady_clock::time_point> requestDeadline() { return currentDeadline; }

// Builds a stack of segments: "/Vault/./a;b/../ Unlock" pushes "vault", skips ".", pushes "a",
// takes it back at ".." and pushes "unlock", giving "vault/unlock".
std::string canonicalPath(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t begin = 0;
    // With <= the piece after the last slash is visited too, even when empty; begin then passes
    // the end.
    while (begin <= path.size()) {
        std::size_t end = std::min(path.find('/', begin), path.size());
        std::string_view segment = path.substr(begin, end - begin);
        // Cutting before trimming makes "..;x" count as "..".
        segment = segment.substr(0, segment.find(';'));
        const std::string name = lower(veltra::text::trimmed(segment));
        if (name == "..") {
            // At the root there is nothing to take back: "../../a" gives "a".
            if (!segments.empty()) segments.pop_back();
        } else if (!name.empty() && name != ".") {
            segments.push_back(name);
        }
        begin = end + 1;
    }
    std::string out;
    for (const auto& segment : segments) out += (out.empty() ? "" : "/") + segment;
    return out;
}

std::string hideSecrets(std::string_view body, BodyLog mode) {
    if (body.empty()) return {};
    if (mode == BodyLog::SizeOnly) return "<" + std::to_string(body.size()) + " bytes>";
    // Must come before parsing and masking, since the masking functions recurse once per level.
    if (nestedTooDeep(body)) return "<" + std::to_string(body.size()) + " bytes, nested too deep>";
    // Without a callback and with exceptions off, a bad body gives a discarded value. The ordered
    // type keeps the members as they were sent.
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(body, nullptr, false);
    if (value.is_discarded()) {
        return "<" + std::to_string(body.size()) + " bytes, not JSON>";
    }
    // A lone string has no key that could mark it as secret.
    if (value.is_string()) return "\"******\"";
    std::string shown;
    if (mode == BodyLog::MaskAll) {
        writeAllMasked(shown, value);
    } else {
        maskSecrets(value);
        shown = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    // Cut after masking, because a cut body would no longer parse. Masking changes the length, so
    // the body's own size is passed along.
    return veltra::text::cutForLog(shown, veltra::text::kLoggedBytes, body.size());
}

// A body of "null" is a success: the optional then holds a JSON null. `error` is written on
// failure only.
std::optional<nlohmann::json> parseBody(std::string_view body, std::string& error) {
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        error = describeJsonFault(e);
    }
    return std::nullopt;
}

void SetContentTypeJSON(http::Response& response) { response.contentType = "application/json; charset=UTF-8"; }

void WriteJSON(http::Response& response, const nlohmann::json& value) {
    SetContentTypeJSON(response);
    response.status = 200;
    response.body = detail::jsonText(value) + "\n";
}

// An empty string still counts as an error. The text goes to both the log and the caller, so it
// must not hold a secret.
void WriteErrorResponse(const std::optional<std::string>& err, http::Response& response, int code) {
    if (!err) return;
    log::with({log::err(*err)}).error("");
    SetContentTypeJSON(response);
    response.status = code;
    response.body = detail::jsonText(nlohmann::json{{"error", *err}}) + "\n";
}

}  // namespace skeleton
