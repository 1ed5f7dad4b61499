#include "common/text/QuotedText.h"

#include <fmt/format.h>

namespace veltra::text {

namespace {

void appendEscapedControl(std::string& out, unsigned char c) {
    switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else {
            appendEscapedControl(out, c);
        }
    }
    out.push_back('"');
    return out;
}

void appendEscapedControls(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        appendEscapedControl(out, c);
    }
}

std::string cutForLog(std::string_view text, std::size_t limit, std::size_t wholeSize) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    std::size_t cut = limit;
    // Back to the first byte of the character the limit falls into: a UTF-8
    // character has at most three bytes after its first, so bytes that are
    // not text at all still show.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) {
        --cut;
    }
    return fmt::format("{}\u2026 {} bytes", text.substr(0, cut), wholeSize);
}

std::string forLog(std::string_view text, std::size_t limit) {
    // Cut first, so an escaped byte never counts twice; the ending added
    // has nothing to escape.
    std::string out;
    appendEscapedControls(out, cutForLog(text, limit));
    return out;
}

}  // namespace veltra::text
