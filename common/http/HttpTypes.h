#pragma once

#include <cstddef>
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

// The body of a request whose route streams it (see Router::addStreaming),
// handed over in pieces as they arrive instead of being held in memory.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Fills `data` with up to `size` further body bytes, waiting for them if
    // needed; 0 once the whole body has been read. Throws HttpError when the
    // body cannot be had: 413 over the route's limit, 408 past its deadline,
    // 400 malformed (a bad chunk size, the peer closing early).
    virtual std::size_t read(char* data, std::size_t size) = 0;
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
    // Set only while a streaming route's handler runs; `body` stays empty then.
    BodyReader* bodyReader = nullptr;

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
