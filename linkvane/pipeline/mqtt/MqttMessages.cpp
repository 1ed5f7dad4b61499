/*
 * Turns port events, measurements and units into ready MqttMessages without touching shared state.
 * The three makers fill a JSON object, stamp it through formatTimestamp, and take topic and text
 * from buildTopic and serializePayload. Port events and units go out with QoS 1 and retained,
 * measurements with QoS 0 and not retained.
 */
#include "linkvane/pipeline/mqtt/MqttMessages.h"

#include "linkvane/core/events/Events.h"

#include <fmt/format.h>

namespace veltra::qevo {

std::string buildTopic(std::string_view masterName, std::int32_t port, std::string_view leaf) {
    return fmt::format("{}/{}/{}/port{}/{}", kTopicRoot, masterName, kTopicDeviceBranch, port, leaf);
}

std::string serializePayload(const nlohmann::json& payload) {
    // -1 gives one line without indentation. The default error handler would throw on invalid
    // UTF-8, and the makers catch nothing.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MqttMessage makePortEventMessage(std::string_view masterName, std::int32_t port, std::int64_t timestamp,
                                 std::uint16_t vendorId, std::uint32_t deviceId, std::int32_t state) {
    nlohmann::json payload;
    payload["data"] = {
        {"deviceId", deviceId},
        // Only a connected port reads as connected; any other state value is a disconnection.
        {"event", state == kConnected ? "CONNECTED" : "DISCONNECTED"},
        {"vendorId", vendorId},
    };
    payload["origin"] = "IOLINK";
    payload["timestamp"] = formatTimestamp(timestamp);
    payload["type"] = "iolinkPortEvent";
    return {buildTopic(masterName, port, kTopicLeafEvents), serializePayload(payload), 1, true};
}

MqttMessage makeMeasurementMessage(bool valid, std::string_view masterName, std::int32_t port,
                                   std::int64_t timestamp, const nlohmann::json& data) {
    // Decides type, key and topic leaf together: {"rawData":[1,2]} goes to databytes/fromdevice as
    // "bytes":[1,2], {"t":20} to data/fromdevice as "items".
    const bool raw = data.is_object() && data.contains("rawData");
    nlohmann::json payload;
    payload["timestamp"] = formatTimestamp(timestamp);
    payload["data"]["isValid"] = valid;
    if (raw) {
        // Only the bytes leave the program; whatever else a script left beside them does not.
        payload["type"] = "dataBytesFromDevice";
        payload["data"]["bytes"] = data.at("rawData");
    } else {
        payload["type"] = "dataFromDevice";
        payload["data"]["items"] = data;
    }
    return {buildTopic(masterName, port, raw ? kTopicLeafDataBytes : kTopicLeafData), serializePayload(payload), 0,
            false};
}

MqttMessage makeUnitsMessage(std::string_view masterName, std::int32_t port, std::int64_t timestamp,
                             const nlohmann::json& units) {
    // Stays null until a unit is kept: {"a":"Missing Unit"} gives null, {"a":"Missing
    // Unit","b":"bar"} gives {"b":"bar"}.
    nlohmann::json known = nullptr;
    if (units.is_object()) {
        for (const auto& [name, unit] : units.items()) {
            // The type test comes first because get_ref throws on a value that is not a string;
            // such values are kept.
            if (!(unit.is_string() && unit.get_ref<const std::string&>() == kMissingUnit)) {
                known[name] = unit;
            }
        }
    }
    nlohmann::json payload;
    payload["data"] = known;
    payload["timestamp"] = formatTimestamp(timestamp);
    payload["type"] = "unitsFromDevice";
    return {buildTopic(masterName, port, kTopicLeafUnits), serializePayload(payload), 1, true};
}

// Looks at the units as given: an object with nothing but placeholders is not empty here.
bool unitsAreEmpty(const nlohmann::json& units) {
    return units.is_null() || ((units.is_object() || units.is_array()) && units.empty());
}

}  // namespace veltra::qevo
