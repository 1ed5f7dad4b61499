#include "seriesfeed/VeltraPayload.h"

#include <chrono>
#include <cstdint>

namespace seriesfeed::services {

namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool charAt(std::string_view text, std::size_t at, char wanted) {
    return at < text.size() && text[at] == wanted;
}

PayloadResult failure(std::string text) {
    return {std::nullopt, std::move(text)};
}

}  // namespace

std::optional<TimePoint> parseTimestamp(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, 4, year) || !charAt(text, 4, '-') || !digits(text, 5, 2, month) || !charAt(text, 7, '-') ||
        !digits(text, 8, 2, day) || !charAt(text, 10, 'T') || !digits(text, 11, 2, hour) || !charAt(text, 13, ':') ||
        !digits(text, 14, 2, minute) || !charAt(text, 16, ':') || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::int64_t fraction = 0;
    if (charAt(text, at, '.')) {
        ++at;
        std::size_t count = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (++count > 9) {
                return std::nullopt;
            }
            fraction = fraction * 10 + (text[at] - '0');
            ++at;
        }
        if (count == 0) {
            return std::nullopt;
        }
        for (; count < 9; ++count) {
            fraction *= 10;
        }
    }
    int offsetMinutes = 0;
    if (charAt(text, at, 'Z')) {
        ++at;
    } else if (charAt(text, at, '+') || charAt(text, at, '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        int zoneHours = 0, zoneMinutes = 0;
        if (!digits(text, at + 1, 2, zoneHours) || !charAt(text, at + 3, ':') || !digits(text, at + 4, 2, zoneMinutes) ||
            zoneHours > 23 || zoneMinutes > 59) {
            return std::nullopt;
        }
        offsetMinutes = sign * (zoneHours * 60 + zoneMinutes);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const std::int64_t seconds = std::chrono::sys_days(date).time_since_epoch().count() * 86400LL + hour * 3600LL +
                                 minute * 60LL + second - offsetMinutes * 60LL;
    std::int64_t nanos = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000000000}, &nanos) ||
        __builtin_add_overflow(nanos, fraction, &nanos)) {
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
    return {VeltraPayload{*when, type->get<std::string>(), std::move(*data)}, {}};
}

}  // namespace seriesfeed::services
