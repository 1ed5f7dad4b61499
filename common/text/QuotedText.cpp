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

// The C1 controls U+0080..U+009F are, in UTF-8, 0xC2 then 0x80..0x9F. A
// terminal takes U+009B as CSI, which starts an escape sequence as ESC [
// does; they are escaped as "\u009b" like the C0 ones.
bool isC1Control(std::string_view text, std::size_t at) {
    return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
           static_cast<unsigned char>(text[at + 1]) >= 0x80 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

// Appends `text` escaped, each byte in `alsoEscaped` behind a backslash.
void appendEscaped(std::string& out, std::string_view text, std::string_view alsoEscaped) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isC1Control(text, i)) {
            out += fmt::format("\\u00{:02x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else if (alsoEscaped.find(text[i]) != std::string_view::npos) {
            out.push_back('\\');
            out.push_back(text[i]);
        } else {
            appendEscapedControl(out, static_cast<unsigned char>(text[i]));
        }
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    appendEscaped(out, text, "\"\\");
    out.push_back('"');
    return out;
}

void appendEscapedControls(std::string& out, std::string_view text) { appendEscaped(out, text, {}); }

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
