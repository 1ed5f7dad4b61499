#pragma once

// multipart/form-data read part by part off a body, for bodies too large to
// hold in memory (a streaming route) as well as for bodies already held.
//
//   http::MultipartReader form(request);   // the route streams its body
//   while (auto part = form.nextPart()) {
//       if (part->name != "file") continue;   // nextPart() skips what is left unread
//       char buffer[65536];
//       while (std::size_t n = form.read(buffer, sizeof buffer)) {
//           sink.write(buffer, n);
//       }
//   }

#include "common/http/HttpTypes.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct PartHead {
    std::string name;
    std::string filename;
    std::string contentType;
    Headers headers;
};

// The boundary of a "multipart/form-data; boundary=..." content type.
std::optional<std::string> multipartBoundary(std::string_view contentType);

class MultipartReader {
public:
    // Reads request.bodyReader with the boundary of the request's content
    // type; throws HttpError 400 when the request is not multipart/form-data.
    explicit MultipartReader(Request& request);
    MultipartReader(BodyReader& body, std::string boundary);

    // The next part's head, after skipping what is left of the current part;
    // empty after the closing delimiter. Throws HttpError 400 on a body that
    // is not well formed.
    std::optional<PartHead> nextPart();
    // Up to `size` bytes of the current part's content; 0 at its end.
    std::size_t read(char* data, std::size_t size);

private:
    bool fill();
    std::size_t buffered() const { return buffer_.size() - begin_; }
    [[noreturn]] void malformed(const std::string& why) const;

    BodyReader& body_;
    std::string delimiter_;  // CR LF "--" boundary
    std::string buffer_;
    std::size_t begin_ = 0;
    bool sourceDone_ = false;
    enum class State { Preamble, InPart, AfterDelimiter, End } state_ = State::Preamble;
};

// A body held in memory is split into at most this many parts: each part
// costs its own bookkeeping, so a body of a million empty parts would cost
// many times its size.
inline constexpr std::size_t kMaxBufferedParts = 64;

// Splits a body held in memory into its parts; false when it is not well
// formed, holds no part at all or more than kMaxBufferedParts.
bool parseMultipart(std::string_view body, std::string_view boundary, std::vector<Part>& parts);

}  // namespace http
