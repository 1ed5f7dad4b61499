/*
 * Holds the parts of the JSON mapping that do not depend on a type: string escaping, error
 * reporting and the call into the parser. Output strings pass through appendEscaped, which emits
 * pure ASCII whatever bytes it is given. On the reading side, fail and parseText both report
 * through JsonReadError, so callers have one exception type to catch for unreadable text and for
 * values of the wrong shape.
 */
#include "common/http/Json.h"

#include <cstdio>

namespace http {

namespace detail {

namespace {

void appendUnicodeEscape(std::string& out, unsigned code) {
    // An escape takes six characters and a terminator, so code must not exceed 0xFFFF;
    // appendEscaped splits larger ones first.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
    out += buffer;
}

// Decodes one UTF-8 sequence at `pos`; an invalid sequence yields U+FFFD for
// its first byte so that text from devices can never break the output.
unsigned decodeUtf8(std::string_view text, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned lead = byte(pos);
    std::size_t length = 0;
    unsigned code = 0;
    // The smallest code point that needs this length. E0 80 AF would decode to 0x2F, a slash, but
    // is refused because three bytes must give at least 0x800.
    unsigned minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    if (pos + length > text.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is looked at
            // again. In E2 41 the E2 becomes U+FFFD and the letter A survives.
            ++pos;
            return 0xFFFD;
        }
        code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += length;
    return code;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x80) {
            // decodeUtf8 advances pos itself, by at least one byte even on failure, so the loop
            // always ends.
            unsigned code = decodeUtf8(text, pos);
            if (code > 0xFFFF) {
                // JSON escapes hold 16 bits, so higher code points become a surrogate pair.
                // U+1F600 leaves 0xF600, whose upper part 0x3D gives d83d and whose low ten bits
                // 0x200 give de00.
                code -= 0x10000;
                appendUnicodeEscape(out, 0xD800 + (code >> 10));
                appendUnicodeEscape(out, 0xDC00 + (code & 0x3FF));
            } else {
                appendUnicodeEscape(out, code);
            }
            continue;
        }
        ++pos;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    appendUnicodeEscape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void fail(std::string_view what, std::string_view key) {
    std::string message = "[JsonReader::read()]: Error. ";
    message += what;
    // fromJson passes an empty key for the outermost value, which has no field name to report.
    if (!key.empty()) {
        message += " (key '";
        message += key;
        message += "')";
    }
    throw JsonReadError(message);
}

nlohmann::json parseText(std::string_view text) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // Blank text is recognised only after the parser has refused it, and gets the message for
        // a missing object instead of the parser's own.
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            throw JsonReadError("[JsonReader::readObject()]: Error. '{' - expected");
        }
        throw JsonReadError(std::string("[JsonReader::parse()]: Error. ") + e.what());
    }
}

}  // namespace detail

std::string quoteJson(std::string_view text) {
    std::string out;
    detail::appendEscaped(out, text);
    return out;
}

}  // namespace http
