#pragma once

// Reads one HTTP/1.1 request off a byte buffer: the head with bounds on the
// request line, the header size and the header count, then the body in
// pieces, chunked or not, each counted against a limit before it is taken.
// Internal to the server; the parsing itself is Boost.Beast's.

#include "common/http/HttpTypes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace http::detail {

// Received bytes not yet taken by the parser; taking from the front is cheap.
class InputBuffer {
public:
    const char* data() const { return bytes_.data() + begin_; }
    std::size_t size() const { return bytes_.size() - begin_; }
    bool empty() const { return size() == 0; }
    void consume(std::size_t count);
    // A writable tail of at least `count` bytes; `commit` keeps what was written into it.
    char* prepare(std::size_t count);
    void commit(std::size_t count);
    void append(const char* data, std::size_t count);
    // Gives back the memory it holds beyond what is buffered, e.g. for a
    // connection that goes waiting: a thousand of them must not each keep
    // the room of their largest read.
    void release();

private:
    std::string bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;  // bytes_ is sized ahead of the data while reading into it
    friend class RequestParser;
};

struct HeadLimits {
    std::size_t maxRequestLineBytes;
    std::size_t maxHeaderBytes;  // the whole head, request line included
    std::size_t maxHeaderCount;
};

// Why the parser gave up: the status to answer and a message naming the cause.
struct ParseError {
    int status = 0;
    std::string message;
};

class RequestParser {
public:
    enum class Result { NeedMore, Done, Failed };

    explicit RequestParser(const HeadLimits& limits);
    ~RequestParser();
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    bool gotSome() const;
    // Takes head bytes from `input`; Done once the whole head is there and
    // `request()` holds method, target, path, query and headers.
    Result parseHead(InputBuffer& input);
    Request& request();
    bool keepAlive() const;
    bool expectsContinue() const;
    bool bodyDone() const;
    // Bodies larger than this are refused with 413 before more is read.
    void setBodyLimit(std::size_t bytes);
    // False (and error() set) when Content-Length is over the body limit.
    bool declaredLengthFits();
    // The Content-Length of the head, if it has one.
    std::optional<std::uint64_t> declaredLength() const;
    // Takes body bytes from `input` and appends them to `out`.
    Result parseBody(InputBuffer& input, std::string& out);
    // Takes body bytes from `input` and drops them.
    Result skipBody(InputBuffer& input);
    // Takes body bytes from `input` into `out` (at most `size`); `produced` tells how many.
    Result parseBody(InputBuffer& input, char* out, std::size_t size, std::size_t& produced);
    const ParseError& error() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace http::detail
