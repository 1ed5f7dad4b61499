/*
 * Checks case mapping on ASCII and UTF-8 text, and time stamps in zones with zero, positive and
 * negative offsets. The stamps depend on the process-wide TZ variable, so each block holds a
 * TimeZone that puts the old zone back before the next block starts.
 */
#include "common/text/Case.h"
#include "common/text/TimeStamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono_literals;
using namespace veltra::text;

TEST(TextCase, MapsAsciiLettersOnly) {
    // The last two bytes are a UTF-8 capital letter with an umlaut, which must come through
    // unchanged.
    EXPECT_EQ(lower("X-Role: ADMIN \xC3\x84"), "x-role: admin \xC3\x84");
    EXPECT_EQ(upper("expert-1 \xC3\xA4"), "EXPERT-1 \xC3\xA4");
    EXPECT_TRUE(equalsIgnoringCase("Content-Type", "content-TYPE"));
    EXPECT_FALSE(equalsIgnoringCase("Content-Type", "Content-Typ"));
    EXPECT_FALSE(equalsIgnoringCase("a", "b"));
}

// Restores the process's time zone after a test that sets its own.
struct TimeZone {
    // localtime_r need not look at TZ again by itself, so tzset follows each change of the
    // variable.
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (previous.empty()) ::unsetenv("TZ"); else ::setenv("TZ", previous.c_str(), 1);
        ::tzset();
    }
    std::string previous;
};

TEST(LocalTimeStamp, ShowsTheZonesOffsetAndTheFractionAsAsked) {
    const auto epoch = std::chrono::system_clock::time_point{};
    {
        TimeZone utc("UTC");
        EXPECT_EQ(localTimeStamp(epoch + 1500ms), "1970-01-01T00:00:01Z");
        EXPECT_EQ(localTimeStamp(epoch + 1500ms, Fraction::Trimmed), "1970-01-01T00:00:01.5Z");
        EXPECT_EQ(localTimeStamp(epoch + 1s + 123456789ns, Fraction::Trimmed), "1970-01-01T00:00:01.123456789Z");
        // A zero fraction leaves out the point as well.
        EXPECT_EQ(localTimeStamp(epoch + 2s, Fraction::Trimmed), "1970-01-01T00:00:02Z");
    }
    {
        TimeZone berlin("Europe/Berlin");
        EXPECT_EQ(localTimeStamp(epoch), "1970-01-01T01:00:00+01:00");
    }
    {
        TimeZone newfoundland("America/St_Johns");
        // Three and a half hours before midnight falls on the previous day, and the minutes of the
        // offset must keep its sign.
        EXPECT_EQ(localTimeStamp(epoch + 250ms, Fraction::Trimmed), "1969-12-31T20:30:00.25-03:30");
    }
}

}  // namespace
