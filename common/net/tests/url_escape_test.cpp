/*
 * Compares escaped text with its expected form, from empty input to raw bytes.
 */
#include "common/net/UrlEscape.h"

#include <gtest/gtest.h>

namespace {

// The embedded NUL needs an explicit length of 3 to get into the string, and comes out as %00.
TEST(UrlEscape, KeepsOnlyTheUnreservedCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"portainer", "portainer"},
        {"Az09-._~", "Az09-._~"},
        {"a b/c?d&e=f#g%h+i", "a%20b%2Fc%3Fd%26e%3Df%23g%25h%2Bi"},
        {std::string("n\0l", 3), "n%00l"},
        {"\xC3\xA4\xFF", "%C3%A4%FF"},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(netutil::urlEscape(text), escaped) << text;
    }
}

}  // namespace
