/*
 * Supplies event timestamps from the system clock and renders them as UTC text, splitting a
 * nanosecond count into whole seconds and a nine-digit fraction.
 */
#include "linkvane/core/events/Events.h"

#include <chrono>
#include <ctime>
#include <fmt/format.h>

namespace veltra::qevo {

std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string formatTimestamp(std::int64_t nanosecondsSinceEpoch) {
    constexpr std::int64_t perSecond = 1'000'000'000;
    std::int64_t seconds = nanosecondsSinceEpoch / perSecond;
    // Division truncates toward zero: -1 gives second 0 and fraction -1, which the branch below
    // turns into second -1 and fraction 999999999.
    std::int64_t fraction = nanosecondsSinceEpoch % perSecond;
    if (fraction < 0) {  // times before 1970 still print a positive fraction
        fraction += perSecond;
        --seconds;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

}  // namespace veltra::qevo
