#include "common/text/QuotedText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using veltra::text::forLog;

TEST(ForLog, ControlCharactersAreEscapedSoAValueStaysOnItsLine) {
    struct Case {
        std::string value;
        std::string logged;
    };
    for (const auto& c : std::vector<Case>{
             {"master1port1", "master1port1"},
             {"a\nb", "a\\nb"},
             {"a\r\nb", "a\\r\\nb"},
             {std::string("a\0b", 3), "a\\x00b"},
             {"\x1b[31mred", "\\x1b[31mred"},
             {"tab\there\x7f", "tab\\there\\x7f"},
             {"grüße \"quoted\"", "grüße \"quoted\""},
         }) {
        EXPECT_EQ(forLog(c.value), c.logged);
    }
}

TEST(ForLog, ALongTextIsCutAtTheLimitAndTellsItsWholeSize) {
    EXPECT_EQ(forLog(std::string(1024, 'x')), std::string(1024, 'x'));
    EXPECT_EQ(forLog(std::string(3 * 1024 * 1024, 'x')), std::string(1024, 'x') + "\u2026 3145728 bytes");
    // The cut never splits a character: "ü" is two bytes, the second would be byte 1024.
    EXPECT_EQ(forLog(std::string(1023, 'x') + "üz"), std::string(1023, 'x') + "\u2026 1026 bytes");
    // Escaping happens after the cut, so an escaped byte never counts twice.
    EXPECT_EQ(forLog(std::string(8, '\n'), 4), "\\n\\n\\n\\n\u2026 8 bytes");
}

}  // namespace
