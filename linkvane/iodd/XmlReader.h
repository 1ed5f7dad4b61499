#pragma once

// A small streaming XML reader in the callback style, on expat. It reports
// elements, attributes and text to an IXmlContentHandler with a fixed
// contract (see XmlReader::parse) and knows nothing of IODD. Names are passed
// exactly as written, prefixes included ("xsi:type"): no namespace processing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Iodd {

// The attributes of one start tag as expat hands them over: name and value
// pairs, in document order, valid only during the startElement call. Nothing
// is copied; a lookup walks the few pairs a tag has.
class XmlAttributes {
public:
    XmlAttributes() = default;
    // `pairs` is name, value, name, value, ..., nullptr (or nullptr for none).
    explicit XmlAttributes(const char* const* pairs) : pairs_(pairs) {}

    // The value of attribute `name`, or nothing when the tag has none.
    std::optional<std::string_view> find(std::string_view name) const {
        if (pairs_ != nullptr) {
            for (const char* const* p = pairs_; p[0] != nullptr; p += 2) {
                // Compared in place: most names differ in their first bytes,
                // and none is measured.
                const char* candidate = p[0];
                std::size_t i = 0;
                while (i < name.size() && candidate[i] != '\0' && candidate[i] == name[i]) {
                    ++i;
                }
                if (i == name.size() && candidate[i] == '\0') {
                    return std::string_view(p[1]);
                }
            }
        }
        return std::nullopt;
    }

    // Calls fn(name, value) for every attribute, in document order.
    template <typename Fn>
    void forEach(Fn&& fn) const {
        if (pairs_ != nullptr) {
            for (const char* const* p = pairs_; p[0] != nullptr; p += 2) {
                fn(std::string_view(p[0]), std::string_view(p[1]));
            }
        }
    }

private:
    const char* const* pairs_ = nullptr;
};

class IXmlContentHandler {
public:
    virtual ~IXmlContentHandler() = default;
    virtual void startDocument() = 0;
    virtual void endDocument() = 0;
    // Returning true stops the parse and makes it succeed. The name and the
    // attributes are valid only during the call.
    virtual bool startElement(std::string_view name, const XmlAttributes& attributes) = 0;
    virtual void endElement(std::string_view name) = 0;
    virtual void characters(const std::string& text) = 0;
    // line is 1-based; offset is the byte offset within the line after the
    // offending byte; element is the innermost open element (empty before the root).
    virtual void error(uint32_t line, uint64_t offset, const std::string& element,
                       const std::string& message) = 0;
};

// Does nothing; concrete handlers override what they need.
class DefaultHandler : public IXmlContentHandler {
public:
    void startDocument() override {}
    void endDocument() override {}
    bool startElement(std::string_view, const XmlAttributes&) override { return false; }
    void endElement(std::string_view) override {}
    void characters(const std::string&) override {}
    void error(uint32_t, uint64_t, const std::string&, const std::string&) override {}
};

class XmlReader {
public:
    // Fills up to `capacity` bytes into `buffer`; returns how many, 0 at the end of input.
    using ChunkSource = std::function<std::size_t(char* buffer, std::size_t capacity)>;

    // Documents nested deeper than this, or whose open element names need
    // more bytes than kNameStackBytes, are refused: memory stays bounded
    // whatever the input.
    static constexpr std::size_t kMaxDepth = 255;
    static constexpr std::size_t kNameStackBytes = 2048;

    // The source is read in bounded pieces and never held whole.
    XmlReader(ChunkSource source, IXmlContentHandler& handler);

    // A reader over an open stream (not closed by the reader) or over text
    // that must outlive the parse.
    static XmlReader forStream(std::FILE* stream, IXmlContentHandler& handler);
    static XmlReader forText(std::string_view text, IXmlContentHandler& handler);

    // Reads the whole source and drives the handler. True when the document
    // was complete (endDocument was called) or a startElement returned true;
    // false after a failure, which was reported through error() exactly once.
    // Standard exceptions from the handler become such a failure; any other
    // exception passes through to the caller.
    bool parse();

private:
    enum TokenState { Idle = 0, InAttributeValue = 1, StartPending = 2, InText = 3, InInstruction = 4 };

    struct Callbacks;

    // Applies what the last start tag's handler call asked for (stop, or
    // fail) once the next token arrives; true when the parse ends there.
    bool settlePendingStart();
    void reportText();
    void onStart(const char* name, const char** attributes);
    void onEnd();
    void onText(const char* text, int length);
    void onInstruction();
    void fail(const std::string& message);
    void stop();
    std::string innermostElement() const;

    // Fills `buffer` from the source until it is full or the source ends.
    std::size_t fill(char* buffer, std::size_t capacity);

    ChunkSource source_;
    IXmlContentHandler& handler_;
    int state_ = Idle;
    std::string text_;
    // The outcome of the last startElement call, applied at the next token,
    // so that a stop or a failure there is reported at the same place as
    // any other token's.
    bool startAskedToStop_ = false;
    bool startFailed_ = false;
    std::string startFailure_;
    // The names of the open elements, one after another, and where each begins.
    std::string names_;
    std::vector<uint16_t> nameStarts_;

    // Per-parse bookkeeping of how the expat run ended.
    void* parser_ = nullptr;
    bool stoppedByHandler_ = false;
    bool failed_ = false;
    std::string failure_;
    uint32_t failureLine_ = 0;
    uint64_t failureOffset_ = 0;
    std::string failureElement_;
    std::exception_ptr foreignException_;
};

}  // namespace Iodd
