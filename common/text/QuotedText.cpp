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

}  // namespace veltra::text
