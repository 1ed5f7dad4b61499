#pragma once

// The seven event classes that carry device state through linkvane.
// Gatherers fire the first four, the measurement pipeline the last three.
// Timestamps are system-clock nanoseconds since the Unix epoch.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace veltra::qevo {

// Values of ConnectivityEvent::state.
inline constexpr std::int32_t kConnected = 0;
inline constexpr std::int32_t kDisconnected = 1;

inline const char* connectivityStateName(std::int32_t state) {
    return state == kDisconnected ? "DISCONNECTED" : "CONNECTED";
}

struct MeasurementEvent {
    std::string masterName;
    std::int32_t port = 0;
    bool valid = false;
    std::int64_t timestamp = 0;
    nlohmann::json data;
};

struct ConditionEvent {
    std::string masterName;
    std::int32_t port = 0;
    std::uint8_t condition = 0;
    std::uint16_t vendorId = 0;
    std::uint32_t deviceId = 0;
    std::string iolRev;
    std::int64_t timestamp = 0;
    nlohmann::json units;
};

struct ConnectivityEvent {
    std::string masterName;
    std::int32_t port = 0;
    std::int32_t state = kConnected;
    std::uint16_t vendorId = 0;
    std::uint32_t deviceId = 0;
    std::string iolRev;
    std::uint8_t condition = 0;
    std::int64_t timestamp = 0;
};

struct IoddEvent {
    std::string masterName;
    std::int32_t port = 0;
    std::uint8_t condition = 0;
    std::uint8_t ioddAvailable = 0;
    std::uint16_t vendorId = 0;
    std::uint32_t deviceId = 0;
    std::string iolRev;
    std::int64_t timestamp = 0;
};

// Same fields as MeasurementEvent, but distinct types: a handler for one never
// sees the others.
struct FilteredMeasurementEvent {
    std::string masterName;
    std::int32_t port = 0;
    bool valid = false;
    std::int64_t timestamp = 0;
    nlohmann::json data;
};

struct TransformedMeasurementEvent {
    std::string masterName;
    std::int32_t port = 0;
    bool valid = false;
    std::int64_t timestamp = 0;
    nlohmann::json data;
};

struct TransformedConditionEvent {
    std::string masterName;
    std::int32_t port = 0;
    std::uint8_t condition = 0;
    std::uint16_t vendorId = 0;
    std::uint32_t deviceId = 0;
    std::string iolRev;
    std::int64_t timestamp = 0;
    nlohmann::json units;
};

// Nanoseconds since the Unix epoch on the system clock: the timestamp of every event.
std::int64_t nowNanoseconds();

// "%FT%TZ" in UTC with nine fractional digits, e.g. "2024-10-17T14:18:41.123456789Z".
std::string formatTimestamp(std::int64_t nanosecondsSinceEpoch);

}  // namespace veltra::qevo
