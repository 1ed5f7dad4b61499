/*
 * Splits a multipart/form-data body into parts while buffering only a stretch of it. fill()
 * appends bytes from a BodyReader to one buffer, nextPart() parses a part's head out of it, and
 * read() hands out the content up to the next delimiter. Both share the state and the read
 * position, so a head comes first, then reads until 0 or another nextPart(). parseMultipart() runs
 * the same reader over a body in memory and turns its HttpError into false.
 */
#include "common/http/Multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

namespace http {

namespace {

// A part's head names it, its file and its type: a few hundred bytes.
constexpr std::size_t kMaxPartHeadBytes = 8 * 1024;
// One fill can bring in far more than a part head may hold, which is why nextPart() checks that
// limit twice.
constexpr std::size_t kFillBytes = 64 * 1024;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

// The value of `name=` in a header value such as `form-data; name="a"; filename="b"`.
std::optional<std::string> parameter(std::string_view value, std::string_view name) {
    while (!value.empty()) {
        auto semicolon = value.find(';');
        std::string_view item = trim(value.substr(0, semicolon));
        value = semicolon == std::string_view::npos ? std::string_view{} : value.substr(semicolon + 1);
        auto equals = item.find('=');
        // The prefix match alone would take `name*=` for `name`, so the length before '=' must
        // agree too: `name*` has 5 characters, not 4.
        if (equals == std::string_view::npos || !startsWithNoCase(item, name) ||
            trim(item.substr(0, equals)).size() != name.size()) {
            continue;
        }
        std::string_view text = trim(item.substr(equals + 1));
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
            text = text.substr(1, text.size() - 2);
        }
        return std::string(text);
    }
    return std::nullopt;
}

// A body held in memory, read as a stream.
class StringBody final : public BodyReader {
public:
    explicit StringBody(std::string_view text) : text_(text) {}
    std::size_t read(char* data, std::size_t size) override {
        std::size_t count = std::min(size, text_.size());
        std::memcpy(data, text_.data(), count);
        text_.remove_prefix(count);
        return count;
    }

private:
    // Not owned: the text must outlive the reader.
    std::string_view text_;
};

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
    if (!startsWithNoCase(trim(contentType), "multipart/form-data")) {
        return std::nullopt;
    }
    auto boundary = parameter(contentType, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 200) {
        return std::nullopt;
    }
    return boundary;
}

// The body is held by reference and must outlive this reader. The seeded line break lets one
// delimiter pattern serve the first part and the later ones.
MultipartReader::MultipartReader(BodyReader& body, std::string boundary)
    : body_(body), delimiter_("\r\n--" + boundary), buffer_("\r\n") {}

namespace {
BodyReader& requireBodyReader(Request& request) {
    if (request.bodyReader == nullptr) {
        throw HttpError(500, "The route does not stream its body");
    }
    return *request.bodyReader;
}
std::string requireBoundary(const Request& request) {
    auto boundary = multipartBoundary(request.header("Content-Type").value_or(""));
    if (!boundary) {
        throw HttpError(400, "Expected a multipart/form-data body with a boundary");
    }
    return *boundary;
}
}  // namespace

MultipartReader::MultipartReader(Request& request)
    : MultipartReader(requireBodyReader(request), requireBoundary(request)) {}

void MultipartReader::malformed(const std::string& why) const { throw HttpError(400, "Malformed multipart body: " + why); }

// Drops the consumed front, then appends what one read of the source gives. Views into the buffer
// taken before the call are invalid after it. Once the source has returned 0 it is not asked
// again.
bool MultipartReader::fill() {
    if (sourceDone_) {
        return false;
    }
    if (begin_ > 0) {
        buffer_.erase(0, begin_);
        begin_ = 0;
    }
    std::size_t old = buffer_.size();
    buffer_.resize(old + kFillBytes);
    std::size_t got = body_.read(buffer_.data() + old, kFillBytes);
    buffer_.resize(old + got);
    sourceDone_ = got == 0;
    return got > 0;
}

// A short count does not mean the end of the part; only 0 does. That 0 also consumes the delimiter
// and moves the state on, so further calls give 0 until nextPart() has parsed a head.
std::size_t MultipartReader::read(char* data, std::size_t size) {
    if (state_ != State::InPart || size == 0) {
        return 0;
    }
    while (true) {
        std::string_view view(buffer_.data() + begin_, buffered());
        auto found = std::search(view.begin(), view.end(),
                                 std::boyer_moore_horspool_searcher(delimiter_.begin(), delimiter_.end()));
        std::size_t safe;
        if (found != view.end()) {
            safe = static_cast<std::size_t>(found - view.begin());
            if (safe == 0) {
                begin_ += delimiter_.size();
                state_ = State::AfterDelimiter;
                return 0;
            }
        } else {
            // The tail may be the start of a delimiter split across reads.
            safe = view.size() >= delimiter_.size() ? view.size() - (delimiter_.size() - 1) : 0;
        }
        // With the 5-byte delimiter CR LF `--X` and 10 bytes without a match, 6 may go out and the
        // last 4 are held back.
        if (safe > 0) {
            std::size_t count = std::min(safe, size);
            std::memcpy(data, view.data(), count);
            begin_ += count;
            return count;
        }
        if (!fill()) {
            malformed("the body ends inside a part");
        }
    }
}

// The first call reads the preamble as if it were content and throws it away; later calls do the
// same with an unread remainder. Either way the position ends up just past a delimiter, where a
// head or the closing mark begins.
std::optional<PartHead> MultipartReader::nextPart() {
    if (state_ == State::End) {
        return std::nullopt;
    }
    if (state_ == State::Preamble) {
        // Everything before the first delimiter is preamble.
        state_ = State::InPart;
        char scratch[4096];
        while (read(scratch, sizeof scratch) > 0) {
        }
        // Without a preceding line break the first delimiter is matched by
        // the CR LF the buffer starts with.
    } else if (state_ == State::InPart) {
        char scratch[4096];
        while (read(scratch, sizeof scratch) > 0) {
        }
    }
    // Two bytes are needed to tell the closing `--` from the start of a head.
    while (buffered() < 2) {
        if (!fill()) {
            malformed("the body ends after a delimiter");
        }
    }
    if (buffer_.compare(begin_, 2, "--") == 0) {
        state_ = State::End;
        return std::nullopt;
    }
    // Transport padding may follow the delimiter before its line break.
    std::size_t headEnd;
    // The search begins on the rest of the delimiter's own line, so a part without headers is
    // found with headEnd 0.
    while ((headEnd = std::string_view(buffer_.data() + begin_, buffered()).find("\r\n\r\n")) ==
           std::string_view::npos) {
        if (buffered() > kMaxPartHeadBytes) {
            malformed("a part head is larger than " + std::to_string(kMaxPartHeadBytes) + " bytes");
        }
        if (!fill()) {
            malformed("the body ends inside a part head");
        }
    }
    // The check in the loop covers only a head whose end is not buffered yet; one fill may bring
    // an oversized head together with its end.
    if (headEnd > kMaxPartHeadBytes) {
        malformed("a part head is larger than " + std::to_string(kMaxPartHeadBytes) + " bytes");
    }
    // The 2 extra bytes keep the last header's CR LF in view, so each find() below meets a line
    // break. Nothing may fill the buffer while this view is in use.
    std::string_view head(buffer_.data() + begin_, headEnd + 2);
    auto firstBreak = head.find("\r\n");
    if (!trim(head.substr(0, firstBreak)).empty()) {
        malformed("a delimiter is followed by other text");
    }
    PartHead part;
    head.remove_prefix(firstBreak + 2);
    while (!head.empty()) {
        auto lineEnd = head.find("\r\n");
        std::string_view line = head.substr(0, lineEnd);
        head.remove_prefix(lineEnd + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            malformed("a part header has no colon");
        }
        std::string name(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        // Prefix plus exact length makes a case-insensitive equality: `Content-Disposition` has 19
        // characters.
        if (startsWithNoCase(name, "Content-Disposition") && name.size() == 19) {
            part.name = parameter(value, "name").value_or("");
            part.filename = parameter(value, "filename").value_or("");
        } else if (startsWithNoCase(name, "Content-Type") && name.size() == 12) {
            part.contentType = value;
        }
        part.headers.emplace(std::move(name), std::move(value));
    }
    begin_ += headEnd + 4;
    state_ = State::InPart;
    return part;
}

// `parts` is replaced only on success and keeps its old contents when the result is false.
bool parseMultipart(std::string_view body, std::string_view boundary, std::vector<Part>& parts) {
    StringBody source(body);
    MultipartReader reader(source, std::string(boundary));
    std::vector<Part> found;
    try {
        while (auto head = reader.nextPart()) {
            // Checked before any content is copied: a 65th part ends the parse.
            if (found.size() == kMaxBufferedParts) {
                return false;
            }
            Part part{head->name, head->filename, head->contentType, {}};
            char buffer[16384];
            while (std::size_t n = reader.read(buffer, sizeof buffer)) {
                part.content.append(buffer, n);
            }
            found.push_back(std::move(part));
        }
    } catch (const HttpError&) {
        return false;
    }
    if (found.empty()) {
        return false;
    }
    parts = std::move(found);
    return true;
}

}  // namespace http
