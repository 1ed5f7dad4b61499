#pragma once

// Turns one MQTT message of the gateway's topic tree into the measurements to
// write, remembering the units each device announces on its units topic.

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

private:
    std::vector<Measurement> handle(std::string_view topic, std::string_view payload);

    // source + device (joined without separator) -> the "data" object of its last units message.
    std::unordered_map<std::string, nlohmann::json> unitsCache;
};

}  // namespace seriesfeed::services
