/*
 * Tests reading and writing ISO timestamps as UTC instants with millisecond precision.
 * parseIsoTime reports success through its return value and the instant through its second
 * argument; formatIsoTime goes the other way, and the last test chains the two.
 */
#include "sysdeck/settings/ServiceUtilities.h"

#include <gtest/gtest.h>

namespace veltra::qevo {
namespace {

using namespace std::chrono;

TEST(IsoTime, ParseAcceptsZuluAndOffsetsAndRefusesImpossibleDates) {
    ServiceUtilities u;
    // The instant most good cases must reach. An offset is subtracted: 08:21:06+02:00 and
    // 03:21:06-03:00 both mean 06:21:06 UTC.
    const auto reference = sys_days{2024y / October / 16} + 6h + 21min + 6s;
    struct Case {
        std::string text;
        bool ok;
        IServiceUtilities::Milliseconds expected;
    };
    // Digits after the point are a fraction, so .5 is 500 ms. Leading blanks and words behind the
    // zone are ignored, but a missing zone is refused.
    for (const Case& c : std::vector<Case>{
             {"2024-10-16T06:21:06Z", true, reference},
             {"2024-10-16T06:21:06.5Z", true, reference + 500ms},
             {"2024-10-16T06:21:06.123Z", true, reference + 123ms},
             {"2024-10-16T08:21:06+02:00", true, reference},
             {"2024-10-16T08:21:06+0200", true, reference},
             {"2024-10-16T03:21:06-03:00", true, reference},
             {"  2024-10-16T06:21:06Z and more words", true, reference},
             {"2024-02-29T00:00:00Z", true, sys_days{2024y / February / 29}},
             {"2024-02-30T00:00:00Z", false, {}},
             {"2023-02-29T00:00:00Z", false, {}},
             {"2024-13-01T00:00:00Z", false, {}},
             {"2024-10-16T24:00:00Z", false, {}},
             {"2024-10-16T06:60:00Z", false, {}},
             {"2024-10-16 06:21:06Z", false, {}},
             {"2024-10-16T06:21:06", false, {}},
             {"", false, {}},
             {"$(date)", false, {}},
         }) {
        IServiceUtilities::Milliseconds parsed{};
        EXPECT_EQ(u.parseIsoTime(c.text, parsed), c.ok) << c.text;
        // The output is compared only after success; its value after a refusal is left open.
        if (c.ok) {
            EXPECT_EQ(parsed, c.expected) << c.text;
        }
    }
}

TEST(IsoTime, FormatTruncatesToMillisecondsWithThreeDecimals) {
    ServiceUtilities u;
    // One nanosecond short of the next second: rounding would give 06:21:07.000, cutting gives
    // .999.
    const auto time = sys_days{2024y / October / 16} + 6h + 21min + 6s + 999999999ns;
    EXPECT_EQ(u.formatIsoTime(time), "2024-10-16T06:21:06.999Z");
    EXPECT_EQ(u.formatIsoTime(IServiceUtilities::SystemTime{}), "1970-01-01T00:00:00.000Z");
    IServiceUtilities::Milliseconds back{};
    ASSERT_TRUE(u.parseIsoTime(u.formatIsoTime(time), back));
    EXPECT_EQ(back, floor<milliseconds>(time));
}

}  // namespace
}  // namespace veltra::qevo
