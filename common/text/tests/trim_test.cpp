/*
 * Pins that blanks inside the text survive, unblanked text is unchanged, and all-blank or empty
 * text gives "".
 */
#include "common/text/Trim.h"

#include <gtest/gtest.h>

namespace {

TEST(Trimmed, RemovesWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(veltra::text::trimmed(" \t\r\n a b \v\f"), "a b");
    EXPECT_EQ(veltra::text::trimmed("luks2"), "luks2");
    EXPECT_EQ(veltra::text::trimmed(" \t "), "");
    EXPECT_EQ(veltra::text::trimmed(""), "");
}

}  // namespace
