/*
 * Turns received bytes into a Request on top of Boost.Beast's incremental parser. Bytes gather in
 * an InputBuffer, and parseHead() is called with it until the head is complete. setBodyLimit()
 * comes next, since the limit starts at 0, and then the body goes into a string, into a caller's
 * window, or nowhere. Beast reports what it finds through the callbacks of Impl, which fill the
 * request, count body bytes and record the status and message that error() returns after a
 * failure.
 */
#include "common/http/RequestParser.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace http::detail {

namespace beasthttp = boost::beast::http;
using boost::beast::error_code;

void InputBuffer::consume(std::size_t count) {
    begin_ += std::min(count, size());
    if (begin_ == bytes_.size()) {
        bytes_.clear();
        begin_ = 0;
    }
}

// Moves the unread bytes to the front only when the consumed ones make up at least half of the
// string, so a large buffer is not shifted for each small read. The string already counts the room
// returned, so commit() must follow before the content is used.
char* InputBuffer::prepare(std::size_t count) {
    if (begin_ > 0 && begin_ >= bytes_.size() / 2) {
        bytes_.erase(0, begin_);
        begin_ = 0;
    }
    end_ = bytes_.size();
    bytes_.resize(end_ + count);
    return bytes_.data() + end_;
}

// After prepare(4096), commit(100) cuts off the 3996 bytes not written, and commit(0) takes all
// the room back.
void InputBuffer::commit(std::size_t count) { bytes_.resize(end_ + count); }

void InputBuffer::append(const char* data, std::size_t count) {
    if (begin_ > 0 && begin_ >= bytes_.size() / 2) {
        bytes_.erase(0, begin_);
        begin_ = 0;
    }
    bytes_.append(data, count);
}

// clear() and erase() keep the capacity, so memory is given back by swapping strings. Unread bytes
// are copied over only when they fill less than a quarter of a capacity above 4096: 1000 bytes in
// 65536 move, 20000 stay. Pointers into the buffer do not survive the swap.
void InputBuffer::release() {
    if (empty()) {
        std::string().swap(bytes_);
        begin_ = 0;
    } else if (bytes_.capacity() > 4096 && bytes_.capacity() / 4 > size()) {
        std::string kept(data(), size());
        bytes_.swap(kept);
        begin_ = 0;
    }
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in one pass: `%41` gives 4 * 16 + 1 = 65, 'A', while `%2541` becomes `%41` and no
// further. An escape cut short or with a non-hex digit is copied as it stands, and `%2B` yields a
// plus even where a bare one means a space.
std::string decode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += (plusIsSpace && c == '+') ? ' ' : c;
    }
    return out;
}

// Cuts before decoding, so an encoded `?`, `&` or `=` stays inside its path, name or value.
// `a=1&&b` gives a the value 1 and b an empty one; the empty pair is dropped.
void splitTarget(std::string_view target, Request& request) {
    auto question = target.find('?');
    request.path = decode(target.substr(0, question), false);
    if (question == std::string_view::npos) {
        return;
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (!pair.empty()) {
            auto equals = pair.find('=');
            std::string name = decode(pair.substr(0, equals), true);
            std::string value = equals == std::string_view::npos ? "" : decode(pair.substr(equals + 1), true);
            request.query.emplace(std::move(name), std::move(value));
        }
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    }
}

}  // namespace

// Beast calls the private overrides from inside put(), so they run during head() or body(). They
// stop the parser by setting its error code and leave the status and text in error_.
class RequestParser::Impl final : public beasthttp::basic_parser<true> {
public:
    explicit Impl(const HeadLimits& limits) : limits_(limits) {
        // Beast takes a 32-bit limit, so a larger configured one is capped instead of wrapping to
        // a small number.
        header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(limits.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
        // Our own count below knows the route's limit; Beast's would have to
        // be set before the head is parsed.
        body_limit(std::numeric_limits<std::uint64_t>::max());
    }

    Result head(InputBuffer& input) {
        std::string_view received(input.data(), input.size());
        // Only the first line is the request line: once it has ended within
        // its limit, the parser may have taken it, and what comes first in
        // the input is a header field, bounded by the head's own limit.
        if (!requestLineSeen_) {
            auto lineEnd = received.find('\n');
            // Without a line break, all bytes so far count, so an endless line is refused without
            // waiting for its end. The CR counts too: `GET / HTTP/1.1` measures 15.
            if ((lineEnd == std::string_view::npos ? received.size() : lineEnd) > limits_.maxRequestLineBytes) {
                return fail(414,
                            "Request line is longer than " + std::to_string(limits_.maxRequestLineBytes) + " bytes");
            }
            requestLineSeen_ = lineEnd != std::string_view::npos;
        }
        if (received.empty()) {
            return Result::NeedMore;
        }
        if (!foldChecked_) {
            // Beast takes nothing of a head until all of it is there, so the
            // head is whole in the input when its end is: one look at it then.
            std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
            // The 4-byte end may be split over two reads, so after 100 searched bytes the search
            // resumes at 97 instead of at the start.
            auto end = received.find("\r\n\r\n", from);
            if (end == std::string_view::npos) {
                scanned_ = received.size();
            } else {
                foldChecked_ = true;
                // A line that begins with a space or a tab continues the one
                // before (obsolete line folding). Beast would join the two;
                // anything before us may have read them apart, so a folded
                // value could be one thing to a proxy and another to us.
                std::string_view fields = received.substr(0, end + 2);
                if (fields.find("\n ") != std::string_view::npos || fields.find("\n\t") != std::string_view::npos) {
                    return fail(400, "A header field is folded onto a second line");
                }
            }
        }
        Result result = put(input);
        // put() can succeed before the head is finished, which is not yet success for the caller.
        if (result == Result::Done && !is_header_done()) {
            return Result::NeedMore;
        }
        return result;
    }

    // A declared length over the limit is refused before any body byte is read.
    bool lengthFits() {
        // A chunked body declares no length and passes here; its size is checked as the chunks
        // arrive.
        auto declared = content_length();
        if (declared && *declared > bodyLimit_) {
            error_code ignored;
            tooLarge(ignored);
            return false;
        }
        return true;
    }

    Result body(InputBuffer& input) {
        if (!lengthFits()) {
            return Result::Failed;
        }
        // Each put() parses at most one element, such as a chunk header or a piece of data, hence
        // the loop. NeedMore means either that the input ran out or that the caller's window is
        // full.
        while (!is_done()) {
            if (input.empty() || (window_ != nullptr && windowUsed_ == windowSize_)) {
                return Result::NeedMore;
            }
            std::size_t before = input.size();
            Result result = put(input);
            if (result != Result::Done) {
                return result;
            }
            // A turn that took nothing would repeat forever on the same input.
            if (input.size() == before && !is_done()) {
                return Result::NeedMore;
            }
        }
        return Result::Done;
    }

    Result fail(int status, std::string message) {
        error_ = {status, std::move(message)};
        return Result::Failed;
    }

    Request request_;
    const HeadLimits limits_;
    std::size_t bodyLimit_ = 0;
    // Counts across calls, so the limit holds for the whole body and not for each window.
    std::uint64_t bodyTaken_ = 0;
    // Set for the length of one parseBody() call and not owned. With sink and window both null,
    // body bytes are counted and dropped.
    std::string* sink_ = nullptr;
    char* window_ = nullptr;
    std::size_t windowSize_ = 0;
    std::size_t windowUsed_ = 0;
    bool expectContinue_ = false;
    bool requestLineSeen_ = false;
    bool foldChecked_ = false;
    std::size_t scanned_ = 0;  // head bytes searched for its end so far
    bool contentLength_ = false;
    std::size_t transferEncodings_ = 0;  // Transfer-Encoding fields
    std::string transferCodings_;        // their values, joined
    ParseError error_;

private:
    Result put(InputBuffer& input) {
        error_code ec;
        std::size_t used = basic_parser::put(boost::asio::const_buffer(input.data(), input.size()), ec);
        input.consume(used);
        // scanned_ is an offset from the start of the input, so it shrinks with what was consumed;
        // min() keeps it from wrapping below 0.
        scanned_ -= std::min(scanned_, used);
        if (ec == beasthttp::error::need_more) {
            return Result::NeedMore;
        }
        if (ec) {
            // A callback that refused the request has already recorded its own status. The code it
            // gave Beast served only to stop the parser and must not replace that.
            if (error_.status != 0) {
                return Result::Failed;
            }
            if (ec == beasthttp::error::header_limit) {
                return fail(431, "Request head is larger than " + std::to_string(limits_.maxHeaderBytes) + " bytes");
            }
            return fail(400, "Malformed request: " + ec.message());
        }
        return Result::Done;
    }

    void on_request_impl(beasthttp::verb, boost::beast::string_view method, boost::beast::string_view target,
                         int version, error_code&) override {
        request_.method.assign(method.data(), method.size());
        request_.target.assign(target.data(), target.size());
        splitTarget(request_.target, request_);
        version_ = version;
    }

    // Pure virtual in the base, so it must be defined even though a request has no status line.
    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

    void on_field_impl(beasthttp::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                       error_code& ec) override {
        // Checked before storing: with a limit of 2 the third field fails.
        if (request_.headers.size() >= limits_.maxHeaderCount) {
            fail(431, "Request has more than " + std::to_string(limits_.maxHeaderCount) + " header fields");
            ec = beasthttp::error::header_limit;
            return;
        }
        if (name == beasthttp::field::expect && boost::beast::iequals(value, "100-continue")) {
            expectContinue_ = version_ >= 11;
        } else if (name == beasthttp::field::transfer_encoding) {
            ++transferEncodings_;
            transferCodings_.append(transferCodings_.empty() ? "" : ",").append(value.data(), value.size());
        } else if (name == beasthttp::field::content_length) {
            contentLength_ = true;
        }
        request_.headers.emplace(std::string(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
    }

    // Only plain chunked framing is taken. Beast would read a body under any
    // other coding as if it had none, and take its bytes for the next
    // request: a request hidden in a body, which whatever stands before us
    // may have framed differently.
    void on_header_impl(error_code& ec) override {
        if (transferEncodings_ == 0) {
            return;
        }
        if (contentLength_) {
            fail(400, "Content-Length and Transfer-Encoding must not come together");
        } else if (version_ < 11) {
            fail(400, "Transfer-Encoding needs HTTP/1.1");
        } else if (transferEncodings_ != 1 || !isChunkedOnly()) {
            // `gzip, chunked` in one field ends here, and so do `gzip` and `chunked` in two.
            fail(501, "Transfer-Encoding other than chunked is not supported");
        } else {
            return;
        }
        ec = beasthttp::error::bad_transfer_encoding;
    }

    bool isChunkedOnly() const {
        std::string_view codings = transferCodings_;
        while (!codings.empty() && (codings.front() == ' ' || codings.front() == '\t')) codings.remove_prefix(1);
        while (!codings.empty() && (codings.back() == ' ' || codings.back() == '\t')) codings.remove_suffix(1);
        return boost::beast::iequals(boost::beast::string_view(codings.data(), codings.size()), "chunked");
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
        if (length && *length > bodyLimit_) {
            tooLarge(ec);
        }
    }

    std::size_t on_body_impl(boost::beast::string_view piece, error_code& ec) override { return take(piece, ec); }

    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code& ec) override {
        // Subtracting avoids a sum that a huge 64-bit chunk size could overflow, and min() keeps
        // the difference from wrapping. With a limit of 100 and 80 bytes taken, a chunk of 20
        // passes and one of 21 is refused before its data is read.
        if (size > bodyLimit_ - std::min<std::uint64_t>(bodyTaken_, bodyLimit_)) {
            tooLarge(ec);
        }
    }

    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece, error_code& ec) override {
        return take(piece, ec);
    }

    void on_finish_impl(error_code&) override {}

    // Returns how many bytes were taken; the rest stays in the input. With a window of 10 already
    // holding 6, a piece of 9 gives 4, and the other 5 wait for the next call. A piece that would
    // pass the limit is not stored at all.
    std::size_t take(boost::beast::string_view piece, error_code& ec) {
        if (bodyTaken_ + piece.size() > bodyLimit_) {
            tooLarge(ec);
            return 0;
        }
        std::size_t count = piece.size();
        if (window_ != nullptr) {
            count = std::min(count, windowSize_ - windowUsed_);
            std::memcpy(window_ + windowUsed_, piece.data(), count);
            windowUsed_ += count;
        } else if (sink_ != nullptr) {
            sink_->append(piece.data(), piece.size());
        }
        bodyTaken_ += count;
        return count;
    }

  public:
    void tooLarge(error_code& ec) {
        fail(413, "Request body is larger than " + std::to_string(bodyLimit_) + " bytes");
        ec = beasthttp::error::body_limit;
    }

    int version_ = 11;
};

RequestParser::RequestParser(const HeadLimits& limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestParser::~RequestParser() = default;

bool RequestParser::gotSome() const { return impl_->got_some(); }
RequestParser::Result RequestParser::parseHead(InputBuffer& input) { return impl_->head(input); }
Request& RequestParser::request() { return impl_->request_; }
bool RequestParser::keepAlive() const { return impl_->keep_alive(); }
// A request that is complete with its head has no body left to ask the client for.
bool RequestParser::expectsContinue() const { return impl_->expectContinue_ && !impl_->is_done(); }
bool RequestParser::bodyDone() const { return impl_->is_done(); }
void RequestParser::setBodyLimit(std::size_t bytes) { impl_->bodyLimit_ = bytes; }
bool RequestParser::declaredLengthFits() { return impl_->lengthFits(); }
const ParseError& RequestParser::error() const { return impl_->error_; }

RequestParser::Result RequestParser::parseBody(InputBuffer& input, std::string& out) {
    impl_->sink_ = &out;
    Result result = impl_->body(input);
    // Cleared so that a later skipBody() does not append to a string that may be gone.
    impl_->sink_ = nullptr;
    return result;
}

std::optional<std::uint64_t> RequestParser::declaredLength() const {
    auto declared = impl_->content_length();
    return declared ? std::optional<std::uint64_t>(*declared) : std::nullopt;
}

// The body limit holds for skipped bytes too, so this can fail with 413.
RequestParser::Result RequestParser::skipBody(InputBuffer& input) { return impl_->body(input); }

RequestParser::Result RequestParser::parseBody(InputBuffer& input, char* out, std::size_t size, std::size_t& produced) {
    impl_->window_ = out;
    impl_->windowSize_ = size;
    impl_->windowUsed_ = 0;
    Result result = impl_->body(input);
    // Set whatever the result, so bytes copied before NeedMore are counted. A chunked body of 10
    // bytes read into a window of 10 gives NeedMore with 10; the next call takes the final chunk
    // and gives Done with 0.
    produced = impl_->windowUsed_;
    impl_->window_ = nullptr;
    return result;
}

}  // namespace http::detail
