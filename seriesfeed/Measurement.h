#pragma once

// One value of one device at one time: what the MQTT side hands to the writer.

#include <chrono>
#include <map>
#include <string>
#include <variant>

namespace seriesfeed::services {

// Nanoseconds since the epoch: the precision the points are written with.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Numbers are written as floats, switches as booleans; texts only by the line
// encoder's own callers (no message item becomes one).
using FieldValue = std::variant<double, bool, std::string>;

struct Measurement {
    TimePoint Ts;
    std::string Name;
    std::map<std::string, std::string> Tags;
    std::map<std::string, FieldValue> Fields;

    bool operator==(const Measurement&) const = default;
};

}  // namespace seriesfeed::services
