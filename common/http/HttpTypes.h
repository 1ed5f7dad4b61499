#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header names compare without regard to case, as HTTP requires.
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// One part of a multipart/form-data body, held in memory.
struct Part {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

struct Request {
    std::string method;
    std::string target;  // the request line's target as sent: path and query, undecoded
    std::string path;    // decoded path without the query
    std::multimap<std::string, std::string> query;  // decoded; repeated names keep their order
    Headers headers;
    std::string body;
    bool multipart = false;  // the body was multipart/form-data and was split into `parts`
    std::vector<Part> parts;
    std::map<std::string, std::string, std::less<>> pathVariables;  // filled by the router

    std::optional<std::string> header(std::string_view name) const;
    // The value of the last occurrence of `name`, if any.
    std::optional<std::string> queryValue(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string body;
    std::string contentType;  // empty: the answer carries no Content-Type header
    std::vector<std::pair<std::string, std::string>> headers;
    bool closeConnection = false;

    static Response withBody(int status, std::string body, std::string contentType);
    static Response json(int status, std::string body) { return withBody(status, std::move(body), "application/json"); }
    static Response noContent() { return Response{204, {}, {}, {}, false}; }
};

// A refusal of the framework itself (routing, parameter binding): answered in
// plain text with the status and message, and the connection is closed.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The reason phrase of a status, e.g. "Not Found" for 404.
std::string_view reasonPhrase(int status);

}  // namespace http
