#pragma once

// The gateway's JSON measurement messages: {"timestamp": RFC 3339, "type": text, "data": {...}}.

#include "seriesfeed/Measurement.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace seriesfeed::services {

struct VeltraPayload {
    TimePoint timestamp;
    std::string type;
    nlohmann::json data;  // always an object
};

struct PayloadResult {
    std::optional<VeltraPayload> payload;
    std::string error;  // set when payload is empty
};

PayloadResult parseVeltraPayload(std::string_view bytes);

// RFC 3339 with an optional fraction of up to nine digits and a zone ("Z" or
// +hh:mm). Times that nanoseconds since the epoch in 64 bits cannot hold are
// refused too: the database could not store them and would refuse the batch.
std::optional<TimePoint> parseTimestamp(std::string_view text);

}  // namespace seriesfeed::services
