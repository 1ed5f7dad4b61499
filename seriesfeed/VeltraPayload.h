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

// Why a payload was refused, by kind, for the warnings that count them.
enum class PayloadProblem { None, NotJson, Timestamp, Envelope };

struct PayloadResult {
    std::optional<VeltraPayload> payload;
    std::string error;  // set when payload is empty
    PayloadProblem problem = PayloadProblem::None;
    // Numbers beyond a 64-bit float (1e309) are read as null, so the message's other
    // values are kept: how many there were, and the first as written.
    std::size_t hugeNumbers = 0;
    std::string firstHugeNumber;
};

PayloadResult parseVeltraPayload(std::string_view bytes);

// RFC 3339 with an optional fraction of up to nine digits and a zone ("Z" or
// +hh:mm up to 23:59); "T" and "Z" in either case, or a blank in place of the
// "T". Times that nanoseconds since the epoch in 64 bits cannot hold are
// refused too (the line encoder refuses the two ends the database does not take).
std::optional<TimePoint> parseTimestamp(std::string_view text);

}  // namespace seriesfeed::services
