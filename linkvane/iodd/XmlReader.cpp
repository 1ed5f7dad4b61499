#include "linkvane/iodd/XmlReader.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace Iodd {

namespace {
constexpr std::size_t kChunkBytes = 64 * 1024;
const char* const kSyntaxError = "Syntax Error!";
const char* const kUnbalanced = "Syntax Error after end of document (xml tree unbalanced?)";

XML_Parser asParser(void* p) { return static_cast<XML_Parser>(p); }

// Errors expat raises only because the input ended inside the document.
bool endedTooEarly(XML_Error code) {
    switch (code) {
        case XML_ERROR_NO_ELEMENTS:
        case XML_ERROR_UNCLOSED_TOKEN:
        case XML_ERROR_PARTIAL_CHAR:
        case XML_ERROR_UNCLOSED_CDATA_SECTION:
            return true;
        default:
            return false;
    }
}

struct ParserDeleter {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
}  // namespace

// expat is C: no exception may cross its frames. Every callback therefore
// catches, records and stops the parser; parse() reports afterwards.
struct XmlReader::Callbacks {
    template <typename Fn>
    static void guarded(void* userData, Fn&& fn) {
        auto* self = static_cast<XmlReader*>(userData);
        if (self->stoppedByHandler_ || self->failed_ || self->foreignException_) {
            return;  // expat may still deliver an event after a stop
        }
        try {
            fn(*self);
        } catch (const std::exception& e) {
            self->fail(e.what());
        } catch (...) {
            self->foreignException_ = std::current_exception();
            self->stop();
        }
    }

    static void start(void* userData, const XML_Char* name, const XML_Char** atts) {
        guarded(userData, [&](XmlReader& r) { r.onStart(name, atts); });
    }
    static void end(void* userData, const XML_Char*) {
        guarded(userData, [](XmlReader& r) { r.onEnd(); });
    }
    static void text(void* userData, const XML_Char* s, int len) {
        guarded(userData, [&](XmlReader& r) { r.onText(s, len); });
    }
    static void instruction(void* userData, const XML_Char*, const XML_Char*) {
        guarded(userData, [&](XmlReader& r) { r.onInstruction(); });
    }
    // A document type declaration could define entities (and with them
    // entity expansion attacks or external fetches); IODDs never carry one.
    static void doctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        guarded(userData, [&](XmlReader& r) { r.fail(kSyntaxError); });
    }
};

XmlReader::XmlReader(ChunkSource source, IXmlContentHandler& handler)
    : source_(std::move(source)), handler_(handler) {}

XmlReader XmlReader::forStream(std::FILE* stream, IXmlContentHandler& handler) {
    return XmlReader([stream](char* buffer, std::size_t capacity) { return std::fread(buffer, 1, capacity, stream); },
                     handler);
}

XmlReader XmlReader::forText(std::string_view text, IXmlContentHandler& handler) {
    return XmlReader(
        [text, pos = std::size_t{0}](char* buffer, std::size_t capacity) mutable {
            std::size_t n = std::min(capacity, text.size() - pos);
            std::memcpy(buffer, text.data() + pos, n);
            pos += n;
            return n;
        },
        handler);
}

std::size_t XmlReader::fill(char* buffer, std::size_t capacity) {
    std::size_t filled = 0;
    while (filled < capacity) {
        const std::size_t n = source_(buffer + filled, capacity - filled);
        if (n == 0) {
            break;
        }
        filled += n;
    }
    return filled;
}

std::string XmlReader::innermostElement() const {
    return nameStarts_.empty() ? std::string() : names_.substr(nameStarts_.back());
}

void XmlReader::stop() {
    if (parser_) {
        XML_StopParser(asParser(parser_), XML_FALSE);
    }
}

void XmlReader::fail(const std::string& message) {
    failed_ = true;
    failure_ = message;
    failureElement_ = innermostElement();
    if (parser_) {
        failureLine_ = static_cast<uint32_t>(XML_GetCurrentLineNumber(asParser(parser_)));
        failureOffset_ = XML_GetCurrentColumnNumber(asParser(parser_)) + 1;
    }
    stop();
}

bool XmlReader::settlePendingStart() {
    if (startFailed_) {
        fail(startFailure_);
        return true;
    }
    if (startAskedToStop_) {
        stoppedByHandler_ = true;
        stop();
        return true;
    }
    return false;
}

void XmlReader::reportText() {
    handler_.characters(text_);
    text_.clear();
}

void XmlReader::onStart(const char* name, const char** atts) {
    if (state_ == StartPending && settlePendingStart()) {
        return;
    }
    if (state_ == InText) {
        reportText();
    }
    std::size_t length = std::strlen(name);
    if (nameStarts_.size() >= kMaxDepth || names_.size() + nameStarts_.size() + length + 1 > kNameStackBytes) {
        fail(kSyntaxError);
        return;
    }
    nameStarts_.push_back(static_cast<uint16_t>(names_.size()));
    names_.append(name, length);
    state_ = StartPending;
    // expat's attribute arrays are valid only now, so the handler sees the
    // tag at once; what it answers takes effect at the next token.
    try {
        startAskedToStop_ = handler_.startElement(std::string_view(name, length), XmlAttributes(atts));
    } catch (const std::exception& e) {
        startFailed_ = true;
        startFailure_ = e.what();
    }
}

void XmlReader::onEnd() {
    int before = state_;
    if (before == StartPending && settlePendingStart()) {
        return;
    }
    if (before == InText) {
        reportText();
    }
    // expat has matched the end tag with the innermost open element, whose
    // name (and length) the stack already holds.
    handler_.endElement(std::string_view(names_).substr(nameStarts_.back()));
    if (before != InText) {
        text_.clear();
    }
    names_.resize(nameStarts_.back());
    nameStarts_.pop_back();
    state_ = InText;
}

void XmlReader::onText(const char* s, int length) {
    if (state_ == StartPending && settlePendingStart()) {
        return;
    }
    if (state_ != InText) {
        text_.clear();
    }
    text_.append(s, static_cast<std::size_t>(length));
    state_ = InText;
}

void XmlReader::onInstruction() {
    // Instructions carry nothing for us, but they do end a pending start tag
    // and the text before them, as any other token does.
    if (state_ == StartPending && settlePendingStart()) {
        return;
    }
    if (state_ == InText) {
        reportText();
    }
    text_.clear();
    state_ = InText;
}

bool XmlReader::parse() {
    state_ = Idle;
    text_.clear();
    startAskedToStop_ = false;
    startFailed_ = false;
    startFailure_.clear();
    names_.clear();
    names_.reserve(kNameStackBytes);
    nameStarts_.clear();
    nameStarts_.reserve(kMaxDepth);
    stoppedByHandler_ = false;
    failed_ = false;
    failure_.clear();
    failureElement_.clear();
    failureLine_ = 1;
    failureOffset_ = 0;
    foreignException_ = nullptr;

    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        throw std::bad_alloc();
    }
    XML_Parser p = parser.get();
    parser_ = p;
    struct ClearParser {
        void*& ref;
        ~ClearParser() { ref = nullptr; }
    } clearParser{parser_};

    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &Callbacks::start, &Callbacks::end);
    XML_SetCharacterDataHandler(p, &Callbacks::text);
    XML_SetProcessingInstructionHandler(p, &Callbacks::instruction);
    XML_SetStartDoctypeDeclHandler(p, &Callbacks::doctype);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

    auto reportFailure = [&]() {
        handler_.error(failureLine_, failureOffset_, failureElement_, failure_);
        return false;
    };
    // Called after expat returned an error: tells our own stops from expat's.
    auto concludeError = [&](bool finalCall) {
        if (foreignException_) {
            std::rethrow_exception(foreignException_);
        }
        if (stoppedByHandler_) {
            return true;
        }
        if (!failed_) {
            XML_Error code = XML_GetErrorCode(p);
            failure_ = finalCall && endedTooEarly(code) ? kUnbalanced : kSyntaxError;
            failureElement_ = innermostElement();
            failureLine_ = static_cast<uint32_t>(XML_GetCurrentLineNumber(p));
            failureOffset_ = XML_GetCurrentColumnNumber(p) + 1;
        }
        return reportFailure();
    };

    try {
        handler_.startDocument();
    } catch (const std::exception& e) {
        failure_ = e.what();
        return reportFailure();
    }

    // Pieces are filled completely, so a source that ends within one is
    // known to have ended: that piece is parsed as the last, which spares
    // expat its extra pass over the bytes to keep its line count.
    for (;;) {
        void* buffer = XML_GetBuffer(p, static_cast<int>(kChunkBytes));
        if (!buffer) {
            throw std::bad_alloc();
        }
        const std::size_t n = fill(static_cast<char*>(buffer), kChunkBytes);
        const bool last = n < kChunkBytes;
        if (XML_ParseBuffer(p, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            return concludeError(last);
        }
        if (last) {
            break;
        }
    }

    try {
        handler_.endDocument();
    } catch (const std::exception& e) {
        failure_ = e.what();
        failureElement_.clear();
        failureLine_ = static_cast<uint32_t>(XML_GetCurrentLineNumber(p));
        failureOffset_ = XML_GetCurrentColumnNumber(p) + 1;
        return reportFailure();
    }
    return true;
}

}  // namespace Iodd
