/*
 * Maps and compares text byte by byte with the C library's case functions, which touch only ASCII
 * letters in the "C" locale.
 */
#include "common/text/Case.h"

#include <algorithm>
#include <cctype>

namespace veltra::text {

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned parameter matters: tolower is undefined for negative values other than EOF,
    // which bytes above 0x7F could become.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal reads as many bytes from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace veltra::text
