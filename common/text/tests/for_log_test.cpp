#include "common/text/QuotedText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using veltra::text::cutForLog;
using veltra::text::forLog;

TEST(CutForLog, LongTextsAreCutAtTheBoundWithoutSplittingACharacter) {
    struct Case {
        const char* what;
        std::string text;
        std::string logged;
    };
    const std::string kib(1024, 'a');
    const std::vector<Case> cases = {
        {"short", "{\"time\":\"x\"}", "{\"time\":\"x\"}"},
        {"exactly the bound", kib, kib},
        {"one byte more", kib + "b", kib + "\u2026 1025 bytes"},
        // "é" is two bytes; the bound falls between them, so the cut goes before it.
        {"a character across the bound", std::string(1023, 'a') + "é", std::string(1023, 'a') + "\u2026 1025 bytes"},
        // A four-byte character whose last byte would be the first past the bound.
        {"four bytes across the bound", std::string(1021, 'a') + "\U0001F600", std::string(1021, 'a') + "\u2026 1025 bytes"},
        // Bytes that are no text at all are cut no more than a character would be.
        {"no text", std::string(2000, '\x80'), std::string(1021, '\x80') + "\u2026 2000 bytes"},
        // Nothing is escaped here: that is forLog's part.
        {"control characters", "a\nb", "a\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cutForLog(c.text), c.logged);
    }
    EXPECT_EQ(cutForLog("abcdef", 3), "abc\u2026 6 bytes");
    // A text that stands for a larger one (a body with its secrets masked) tells the larger size.
    EXPECT_EQ(cutForLog("abcdef", 3, 4096), "abc\u2026 4096 bytes");
    EXPECT_EQ(cutForLog("abc", 3, 4096), "abc");
}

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
             // U+009B (CSI) and the other C1 controls, two bytes in UTF-8, do what ESC [ does.
             {std::string("a\0\xc2\x9b" "31mLLL", 10), "a\\x00\\u009b31mLLL"},
             {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
             // U+00A0 and U+00C2 are text; a lone 0xC2 at the end stays as it is.
             {"\xc2\xa0\xc3\x82x\xc2", "\xc2\xa0\xc3\x82x\xc2"},
         }) {
        EXPECT_EQ(forLog(c.value), c.logged);
    }
}

TEST(Quoted, QuotesBackslashesAndControlsC0AndC1AreEscaped) {
    EXPECT_EQ(veltra::text::quoted("a\"b\\c\n\xc2\x9b" "d"), "\"a\\\"b\\\\c\\n\\u009bd\"");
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
