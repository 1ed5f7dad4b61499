#pragma once

// Turns one MQTT message of the gateway's topic tree into the measurements to
// write, remembering the units each device announces on its units topic.

#include "common/text/DropReport.h"
#include "seriesfeed/Measurement.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace seriesfeed::services {

// One record per numeric or boolean item; a number's field is named
// "item [unit]" when `units` gives the item a unit text.
std::vector<Measurement> MapPayloadToOutput(TimePoint time, const std::string& source, const std::string& device,
                                            const nlohmann::json& items, const nlohmann::json* units);

class MessageMapper {
public:
    // Empty when nothing is to be written; never throws.
    std::vector<Measurement> handleMqttMessage(std::string_view topic, std::string_view payload);

    // Warns of the messages and items dropped since the last warning of their kind, when
    // a second has passed since it (or at once with `evenIfEarly`).
    void reportDrops(bool evenIfEarly = false);

private:
    std::vector<Measurement> handle(std::string_view topic, std::string_view payload);

    // Each kind of refused input is one warning a second at most, with its count and
    // the latest topic and reason; the lines per message stay at debug level.
    veltra::text::DropReport notJson{"messages whose payload is no JSON object"};
    veltra::text::DropReport badTimestamp{"messages without an RFC 3339 time stamp of 64-bit nanoseconds"};
    veltra::text::DropReport badEnvelope{"messages without a text type or a data object"};
    veltra::text::DropReport badNodeId{"messages with a malformed OPC UA node id"};
    veltra::text::DropReport badIsValid{"messages whose isValid is missing or no boolean"};
    veltra::text::DropReport badItems{"messages whose items are missing or no object"};
    veltra::text::DropReport hugeNumbers{"items left out, their number is beyond a 64-bit float"};
    veltra::text::DropReport failures{"messages that could not be handled"};

    // source + device (joined without separator) -> the "data" object of its last units message.
    std::unordered_map<std::string, nlohmann::json> unitsCache;
};

}  // namespace seriesfeed::services
