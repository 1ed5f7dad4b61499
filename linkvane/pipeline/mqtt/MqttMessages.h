#pragma once

// Topics and JSON payloads of everything linkvane puts on the broker.
// Subscribers (the time-series writer among them) parse these, so every
// word, key and flag here is part of the program's outside interface.
// Pure functions: no broker needed to build or check a message.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace veltra::qevo {

inline constexpr const char* kMqttClientId = "qevo-linkvane";

inline constexpr const char* kTopicRoot = "veltra/qevo";
inline constexpr const char* kTopicDeviceBranch = "iolink/devices";
inline constexpr const char* kTopicLeafEvents = "events";
inline constexpr const char* kTopicLeafData = "data/fromdevice";
inline constexpr const char* kTopicLeafDataBytes = "databytes/fromdevice";
inline constexpr const char* kTopicLeafUnits = "units";

// Units the unit table could not resolve carry this placeholder; it is not a
// unit, so it never reaches subscribers.
inline constexpr const char* kMissingUnit = "Missing Unit";

// One message ready for the client: where, what, how.
struct MqttMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
};

// "veltra/qevo/<master>/iolink/devices/port<N>/<leaf>"
std::string buildTopic(std::string_view masterName, std::int32_t port, std::string_view leaf);

// Compact JSON with sorted keys; bytes that are not valid UTF-8 (a device
// string decoded from garbage) become U+FFFD instead of failing the message.
std::string serializePayload(const nlohmann::json& payload);

// Port state: retained so a new subscriber sees each port's last state at once.
MqttMessage makePortEventMessage(std::string_view masterName, std::int32_t port, std::int64_t timestamp,
                                 std::uint16_t vendorId, std::uint32_t deviceId, std::int32_t state);

// Decoded items, or the raw bytes when the data is an object with "rawData".
MqttMessage makeMeasurementMessage(bool valid, std::string_view masterName, std::int32_t port,
                                   std::int64_t timestamp, const nlohmann::json& data);

// Units without the "Missing Unit" placeholders ("data" null when none is left).
MqttMessage makeUnitsMessage(std::string_view masterName, std::int32_t port, std::int64_t timestamp,
                             const nlohmann::json& units);

// Null, {} and [] are "no units": nothing is published for them.
bool unitsAreEmpty(const nlohmann::json& units);

}  // namespace veltra::qevo
