#pragma once

#include <chrono>
#include <string>

namespace veltra::text {

enum class Fraction {
    None,     // whole seconds: "2024-10-16T10:10:33+02:00"
    Trimmed,  // nanoseconds without trailing zeros, none when zero: "2024-10-16T10:10:33.5+02:00"
};

// `when` in the local time zone as an RFC 3339 time stamp, "Z" for a zero offset.
std::string localTimeStamp(std::chrono::system_clock::time_point when, Fraction fraction = Fraction::None);

}  // namespace veltra::text
