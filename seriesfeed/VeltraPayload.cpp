/*
 * Turns a message's bytes into a time, a type and a data object, or into a text that says what is
 * wrong. Timestamp, type and data are checked in that order and the first failure is reported. The
 * contents of data are left to the caller.
 */
#include "seriesfeed/VeltraPayload.h"

#include <date/date.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <sstream>

namespace seriesfeed::services {

namespace {

PayloadResult failure(std::string text) {
    return {std::nullopt, std::move(text)};
}

}  // namespace

std::optional<TimePoint> parseTimestamp(std::string_view text) {
    // The layout is strict (every field its digits, a zone always); the
    // calendar, the clock and the offset are the date library's.
    static const re2::RE2 layout(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d))");
    std::string wallClock;
    std::string fraction;
    std::string zone;
    if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), layout, &wallClock, &fraction, &zone)) {
        return std::nullopt;
    }
    // "%Ez" reads a numeric offset, so "Z" is rewritten as one. Parsing into sys_seconds applies
    // it: 12:00:00+02:00 becomes 10:00:00 UTC.
    std::istringstream in(wallClock + (zone == "Z" ? "+00:00" : zone));
    date::sys_seconds seconds;
    in >> date::parse("%FT%T%Ez", seconds);
    // Catches what the digit pattern lets through, such as February 30.
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) {
        return std::nullopt;
    }
    // Padding on the right gives nanoseconds: "25" becomes 250000000, and a missing fraction
    // becomes zero.
    fraction.resize(9, '0');
    std::int64_t nanos = 0;
    // 64-bit nanoseconds reach roughly from 1677 to 2262; a time outside is refused rather than
    // wrapped. Before 1970 the fraction is still added: -1 s and .5 give -500000000.
    if (__builtin_mul_overflow(seconds.time_since_epoch().count(), std::int64_t{1000000000}, &nanos) ||
        __builtin_add_overflow(nanos, std::stoll(fraction), &nanos)) {
        return std::nullopt;
    }
    return TimePoint(std::chrono::nanoseconds(nanos));
}

PayloadResult parseVeltraPayload(std::string_view bytes) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& error) {
        return failure(error.what());
    }
    if (!document.is_object()) {
        return failure("payload is not a JSON object");
    }
    const auto timestamp = document.find("timestamp");
    if (timestamp == document.end()) {
        return failure("invalid JSON (timestamp is missing)");
    }
    if (!timestamp->is_string()) {
        return failure("invalid JSON (timestamp not a string)");
    }
    const auto when = parseTimestamp(timestamp->get_ref<const std::string&>());
    if (!when) {
        return failure("invalid timestamp");
    }
    const auto type = document.find("type");
    if (type == document.end()) {
        return failure("invalid JSON (type is missing)");
    }
    if (!type->is_string()) {
        return failure("invalid JSON (type not a string)");
    }
    const auto data = document.find("data");
    if (data == document.end()) {
        return failure("invalid JSON (data is missing)");
    }
    if (!data->is_object()) {
        return failure("invalid JSON (data not an object)");
    }
    // The document is local, so its data object can be moved out instead of copied.
    return {VeltraPayload{*when, type->get<std::string>(), std::move(*data)}, {}};
}

}  // namespace seriesfeed::services
