/*
 * Builds the stamp from the local calendar time, an optional fraction and the zone's offset at
 * that moment.
 */
#include "common/text/TimeStamp.h"

#include <fmt/format.h>

#include <ctime>

namespace veltra::text {

std::string localTimeStamp(std::chrono::system_clock::time_point when, Fraction fraction) {
    // floor rounds down before 1970 as well, so the remainder is never negative: -0.5 s becomes -1
    // s plus 500 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = text;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when - seconds).count();
    if (fraction == Fraction::Trimmed && nanos > 0) {
        // Padding to nine digits keeps leading zeros: 50 ms gives "050000000", trimmed to "05".
        std::string digits = fmt::format("{:09}", nanos);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
    }
    long offset = local.tm_gmtoff;
    if (offset == 0) {
        return out + 'Z';
    }
    // The sign is taken off first, so -12600 seconds gives "-03:30".
    const char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
    return out;
}

}  // namespace veltra::text
