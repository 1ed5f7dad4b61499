/*
 * Turns the bytes of a message into a time, a type and a data object, or into an error text with
 * the kind of problem. Checks run in a fixed order (JSON, object, timestamp, type, data) and the
 * first that fails decides the result. Only when the parser refuses a number as out of range are
 * the bytes rewritten, with numbers too large for a double as null, and parsed again, so one such
 * value does not cost the whole message. Times are brought to UTC nanoseconds in 64 bits.
 */
#include "seriesfeed/VeltraPayload.h"

#include <date/date.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <sstream>

namespace seriesfeed::services {

namespace {

PayloadResult failure(std::string text, PayloadProblem problem) {
    return {std::nullopt, std::move(text), problem};
}

}  // namespace

std::optional<TimePoint> parseTimestamp(std::string_view text) {
    // The layout is strict (every field its digits, a zone always); the
    // calendar and the clock are the date library's.
    static const re2::RE2 layout(
        R"((\d{4}-\d\d-\d\d)[Tt ](\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?(?:[Zz]|([+-])(\d\d):(\d\d)))");
    std::string day;
    std::string clock;
    std::string fraction;
    std::string sign;
    std::string hours;
    std::string minutes;
    if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), layout, &day, &clock, &fraction, &sign,
                             &hours, &minutes)) {
        return std::nullopt;
    }
    // Empty for "Z"; two digits each otherwise.
    const int offsetHours = hours.empty() ? 0 : std::stoi(hours);
    const int offsetMinutes = minutes.empty() ? 0 : std::stoi(minutes);
    // The pattern takes any two digits, so an offset of 24:00 or 05:60 has to be refused here.
    if (offsetHours > 23 || offsetMinutes > 59) {
        return std::nullopt;
    }
    std::istringstream in(day + 'T' + clock);
    date::sys_seconds seconds;
    in >> date::parse("%FT%T", seconds);
    // The stream must be used up as well, so a date or time read only in part does not pass.
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) {
        return std::nullopt;
    }
    // Padding on the right makes .5 half a second (500000000 ns) rather than 5 ns; a missing
    // fraction becomes nine zeros, which stoll can read.
    fraction.resize(9, '0');
    // Wide enough for any four-digit year in nanoseconds, before and after the epoch.
    const __int128 offset = (offsetHours * 3600 + offsetMinutes * 60) * (sign == "-" ? -1 : 1);
    // The offset is subtracted to reach UTC: 2024-01-01T01:00:00.5+01:00 is 1704070800 s before
    // the offset, less 3600 s, giving 1704067200500000000 ns. Before the epoch the fraction still
    // adds forward: 1969-12-31T23:59:59.25Z is -1 s plus 0.25 s, or -750000000 ns.
    const __int128 nanos = (__int128{seconds.time_since_epoch().count()} - offset) * 1000000000 + std::stoll(fraction);
    // Signed 64-bit nanoseconds reach from the year 1677 to 2262; a time outside is refused
    // instead of being cut to fit.
    if (nanos < std::numeric_limits<std::int64_t>::min() || nanos > std::numeric_limits<std::int64_t>::max()) {
        return std::nullopt;
    }
    return TimePoint(std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

namespace {

// Whether a JSON number that did not fit a double is too large rather than too
// small: its decimal magnitude, from the position of its first significant
// digit and its exponent, is above one.
bool tooLarge(std::string_view number) {
    // Without an exponent the search gives npos, which min turns into the length; a missing
    // decimal point is handled the same way below.
    const auto e = std::min(number.find_first_of("eE"), number.size());
    const std::string_view mantissa = number.substr(number.front() == '-' ? 1 : 0, e - (number.front() == '-' ? 1 : 0));
    const auto point = std::min(mantissa.find('.'), mantissa.size());
    const std::string_view whole = mantissa.substr(0, point);
    const std::string_view fraction = point < mantissa.size() ? mantissa.substr(point + 1) : std::string_view();
    // For 1e400 the magnitude is 1, and 1 + 400 = 401 is above zero: too large. For 0.001e-400 two
    // zeros follow the point, and -2 - 400 = -402: too small.
    long long magnitude = 0;  // 1 for 1..9.99, 0 for 0.1..0.999, -1 for 0.01.., before the exponent
    if (const auto first = whole.find_first_not_of('0'); first != std::string_view::npos) {
        magnitude = static_cast<long long>(whole.size() - first);
    } else if (const auto digit = fraction.find_first_not_of('0'); digit != std::string_view::npos) {
        magnitude = -static_cast<long long>(digit);
    } else {
        return false;  // zero
    }
    if (e == number.size()) {
        return magnitude > 0;
    }
    long long exponent = 0;
    std::string_view digits = number.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    // from_chars accepts no leading plus, so the sign is taken off here and remembered in
    // negative.
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        digits.remove_prefix(1);
    }
    if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc()) {
        return !negative;  // an exponent beyond 64 bits
    }
    return (negative ? -exponent : exponent) + magnitude > 0;
}

// `bytes` with every number outside strings that is too large for a double
// written as null; counted into `result`.
std::string withHugeNumbersAsNull(std::string_view bytes, PayloadResult& result) {
    std::string out;
    out.reserve(bytes.size());
    bool inString = false;
    for (std::size_t i = 0; i < bytes.size();) {
        const char c = bytes[i];
        // Strings are copied untouched, so digits in a name or a timestamp are not taken for a
        // number.
        if (inString) {
            out.push_back(c);
            // The character after a backslash is copied along with it, so an escaped quote does
            // not end the string.
            if (c == '\\' && i + 1 < bytes.size()) {
                out.push_back(bytes[++i]);
            } else if (c == '"') {
                inString = false;
            }
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            out.push_back(c);
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        // Takes the whole run of number characters, well-formed or not; a malformed run such as
        // 1-2 is copied as it stands for the parser to refuse.
        while (end < bytes.size() && std::string_view("0123456789+-.eE").find(bytes[end]) != std::string_view::npos) {
            ++end;
        }
        const std::string_view number = bytes.substr(i, end - i);
        double value = 0;
        const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
        // from_chars reports out of range for numbers too large and too small alike, so tooLarge
        // decides: 1e400 becomes null, while 1e-400 keeps its text.
        if (parsed.ec == std::errc::result_out_of_range && parsed.ptr == number.data() + number.size() &&
            tooLarge(number)) {
            if (result.hugeNumbers++ == 0) {
                result.firstHugeNumber = std::string(number);
            }
            out += "null";
        } else {
            out.append(number);
        }
        i = end;
    }
    return out;
}

}  // namespace

PayloadResult parseVeltraPayload(std::string_view bytes) {
    nlohmann::json document;
    // Carries the count and the first text of the replaced numbers into the successful result; a
    // first parse that succeeds leaves it untouched.
    PayloadResult numbers;
    try {
        // out_of_range is caught ahead of its base class; in the other order the second parse
        // would not be reached.
        document = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::out_of_range& error) {
        // A number beyond a double: the message's other values are still good.
        try {
            document = nlohmann::json::parse(withHugeNumbersAsNull(bytes, numbers));
        } catch (const nlohmann::json::exception&) {
            return failure(error.what(), PayloadProblem::NotJson);
        }
    } catch (const nlohmann::json::exception& error) {
        return failure(error.what(), PayloadProblem::NotJson);
    }
    if (!document.is_object()) {
        return failure("payload is not a JSON object", PayloadProblem::NotJson);
    }
    const auto timestamp = document.find("timestamp");
    if (timestamp == document.end()) {
        return failure("invalid JSON (timestamp is missing)", PayloadProblem::Timestamp);
    }
    if (!timestamp->is_string()) {
        return failure("invalid JSON (timestamp not a string)", PayloadProblem::Timestamp);
    }
    const auto when = parseTimestamp(timestamp->get_ref<const std::string&>());
    if (!when) {
        return failure("invalid timestamp", PayloadProblem::Timestamp);
    }
    const auto type = document.find("type");
    if (type == document.end()) {
        return failure("invalid JSON (type is missing)", PayloadProblem::Envelope);
    }
    if (!type->is_string()) {
        return failure("invalid JSON (type not a string)", PayloadProblem::Envelope);
    }
    const auto data = document.find("data");
    if (data == document.end()) {
        return failure("invalid JSON (data is missing)", PayloadProblem::Envelope);
    }
    if (!data->is_object()) {
        return failure("invalid JSON (data not an object)", PayloadProblem::Envelope);
    }
    numbers.payload = VeltraPayload{*when, type->get<std::string>(), std::move(*data)};
    return numbers;
}

}  // namespace seriesfeed::services
