#include "seriesfeed/LineProtocol.h"

#include "common/text/QuotedText.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace seriesfeed::services {

namespace {

// A backslash before a special character is the escape; the database keeps
// every other backslash as it stands, so a name's own backslashes are written
// as they are ("k\b" goes out as k\b) and only the special characters get one.
std::string escape(const std::string& text, std::string_view special) {
    std::string out;
    out.reserve(text.size() + 4);
    for (const char c : text) {
        if (special.find(c) != std::string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// Why `name` cannot stand in a line, or empty when it can. A line feed or
// carriage return would end the line (no escape exists for them) and a NUL
// cuts it. A backslash at the end would stand right before the separator,
// and the database reads a separator after any backslash as an escaped one.
std::string unwritable(std::string_view what, const std::string& name) {
    if (name.empty()) {
        return fmt::format("empty {}", what);
    }
    if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return fmt::format("{} holds a line break or NUL", what);
    }
    if (name.back() == '\\') {
        return fmt::format("{} ends with a backslash", what);
    }
    return {};
}

// Whether a character of `stops` follows a backslash in `name` (with `oddRunsOnly`:
// a run of an odd number of them).
bool backslashesBefore(const std::string& name, std::string_view stops, bool oddRunsOnly) {
    std::size_t run = 0;
    for (const char c : name) {
        if (c == '\\') {
            ++run;
            continue;
        }
        if (run > 0 && (!oddRunsOnly || run % 2 == 1) && stops.find(c) != std::string_view::npos) {
            return true;
        }
        run = 0;
    }
    return false;
}

// A measurement's escapes (before a blank, comma, equals sign or double quote) are
// taken off once; an escaped backslash before one of them makes a measurement that
// the database stores but no query finds, and a plain one is taken as the escape.
// So a name with a backslash before one of them has no form.
std::string unwritableMeasurement(const std::string& name) {
    if (auto why = unwritable("measurement", name); !why.empty()) {
        return why;
    }
    if (name.front() == '#') {
        // A line that starts with "#" is a comment: the point would vanish without an error.
        return "measurement starts with \"#\"";
    }
    if (backslashesBefore(name, " ,=\"", false)) {
        return "measurement holds a backslash before a blank, comma, equals sign or double quote";
    }
    return {};
}

// The field part of a line is cut at blanks, commas and equals signs with every
// backslash taking the next character along, while a key's escapes are taken off
// one at a time: an odd run of backslashes before one of those characters comes
// out one short or cuts the line, so such a key has no form.
std::string unwritableFieldKey(const std::string& key) {
    if (auto why = unwritable("field key", key); !why.empty()) {
        return why;
    }
    if (backslashesBefore(key, " ,=", true)) {
        return "field key holds an odd number of backslashes before a blank, comma or equals sign";
    }
    return {};
}

constexpr std::string_view kMeasurementSpecials = ", ";

// The database keeps one key per field, the series (measurement and tags, as
// written) joined to the field key (as written) by "#!~#", and refuses to parse
// a line whose key would be longer than 65535 bytes.
constexpr std::size_t kMaxKeyBytes = 65535;
constexpr std::size_t kKeyJoinBytes = 4;

// The times the database parses: one short of the 64-bit range at each end.
constexpr std::int64_t kLatestTime = 9223372036854775806;
constexpr std::int64_t kEarliestTime = -9223372036854775806;

// The database takes "time" neither as a tag key nor as a field key (it refuses the point).
constexpr std::string_view kReservedKey = "time";
constexpr std::string_view kTagSpecials = ", =";
constexpr std::string_view kFieldKeySpecials = ", =\"";

}  // namespace

std::string escapeMeasurement(const std::string& name) {
    return escape(name, kMeasurementSpecials);
}

std::string escapeTag(const std::string& text) {
    return escape(text, kTagSpecials);
}

std::string escapeFieldKey(const std::string& key) {
    return escape(key, kFieldKeySpecials);
}

std::string escapeStringField(const std::string& value) {
    // Inside a quoted string value a doubled backslash is one.
    return escape(value, "\\\"");
}

std::string formatFloat(double value) {
    // The shortest text that reads back as the same double.
    return fmt::format("{}", value);
}

EncodedLine encodeLine(const Measurement& point) {
    EncodedLine result;
    result.problem = LineProblem::Name;
    if (auto why = unwritableMeasurement(point.Name); !why.empty()) {
        result.reason = why;
        return result;
    }
    const std::int64_t nanos = point.Ts.time_since_epoch().count();
    if (nanos < kEarliestTime || nanos > kLatestTime) {
        std::string fields;
        for (const auto& field : point.Fields) {
            fields += (fields.empty() ? "" : ", ") + veltra::text::cutForLog(field.first, 64);
        }
        result.reason = fmt::format("time {} ns is outside the database's range {}..{} (field {})", nanos,
                                    kEarliestTime, kLatestTime, veltra::text::cutForLog(fields, 256));
        result.problem = LineProblem::Time;
        return result;
    }
    std::string line = escapeMeasurement(point.Name);
    for (const auto& [key, value] : point.Tags) {
        if (auto why = unwritable("tag key", key); !why.empty()) {
            result.reason = why;
            return result;
        }
        if (key == kReservedKey) {
            result.reason = "tag key \"time\" is refused by the database";
            result.problem = LineProblem::Key;
            return result;
        }
        if (auto why = unwritable("tag value", value); !why.empty()) {
            result.reason = fmt::format("{} (tag {})", why, key);
            return result;
        }
        line += ',';
        line += escapeTag(key);
        line += '=';
        line += escapeTag(value);
    }
    const std::size_t seriesKeyBytes = line.size();
    char separator = ' ';
    std::string notes;
    // What the first field left out lacked: the kind of a point that has none left.
    auto note = [&notes, &result](LineProblem problem, const std::string& text) {
        if (notes.empty()) {
            result.problem = problem;
        } else {
            notes += "; ";
        }
        notes += text;
    };
    for (const auto& [key, value] : point.Fields) {
        if (auto why = unwritableFieldKey(key); !why.empty()) {
            result.reason = why;
            return result;
        }
        // A key the database refuses makes it refuse the point, or leave the line unparsed
        // and unreported when another point of the batch is refused: left out here instead.
        if (key == kReservedKey) {
            note(LineProblem::Key, "field \"time\" is refused by the database");
            continue;
        }
        const std::string escapedKey = escapeFieldKey(key);
        if (const std::size_t keyBytes = seriesKeyBytes + kKeyJoinBytes + escapedKey.size(); keyBytes > kMaxKeyBytes) {
            note(LineProblem::Key, fmt::format("field {} makes a key of {} bytes, more than the database's {}",
                                               veltra::text::cutForLog(key, 64), keyBytes, kMaxKeyBytes));
            continue;
        }
        std::string text;
        if (const double* number = std::get_if<double>(&value)) {
            if (!std::isfinite(*number)) {
                note(LineProblem::Value, fmt::format("field {} is {}", key, formatFloat(*number)));
                continue;
            }
            text = formatFloat(*number);
        } else if (const bool* flag = std::get_if<bool>(&value)) {
            text = *flag ? "true" : "false";
        } else {
            const auto& string = std::get<std::string>(value);
            if (string.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
                // No escape exists for them, and some parsers end the line at a raw one.
                note(LineProblem::Value, fmt::format("field {} holds a line break or NUL", key));
                continue;
            }
            text = '"' + escapeStringField(string) + '"';
        }
        line += separator;
        line += escapedKey;
        line += '=';
        line += text;
        separator = ',';
    }
    result.reason = notes;
    if (separator == ' ') {
        if (result.reason.empty()) {
            result.reason = "no fields";
            result.problem = LineProblem::Value;
        }
        return result;
    }
    line += ' ';
    line += std::to_string(nanos);
    if (notes.empty()) {
        result.problem = LineProblem::None;
    }
    result.ok = true;
    result.text = std::move(line);
    return result;
}

}  // namespace seriesfeed::services
