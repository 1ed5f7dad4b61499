#include "seriesfeed/LineProtocol.h"

#include <fmt/format.h>

#include <cmath>

namespace seriesfeed::services {

namespace {

std::string escape(const std::string& text, std::string_view special) {
    std::string out;
    out.reserve(text.size() + 4);
    for (const char c : text) {
        if (c == '\\' || special.find(c) != std::string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// Why `name` cannot stand in a line, or empty when it can. A line feed or
// carriage return would end the line (no escape exists for them), a NUL cuts
// it, and a backslash at the end would, doubled, sit right before the
// separator, where parsers of the 1.x family read it as an escaped separator.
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

}  // namespace

std::string escapeMeasurement(const std::string& name) {
    return escape(name, ", ");
}

std::string escapeKey(const std::string& key) {
    return escape(key, ", =");
}

std::string escapeStringField(const std::string& value) {
    return escape(value, "\"");
}

std::string formatFloat(double value) {
    // The shortest text that reads back as the same double.
    return fmt::format("{}", value);
}

EncodedLine encodeLine(const Measurement& point) {
    EncodedLine result;
    if (auto why = unwritable("measurement", point.Name); !why.empty()) {
        result.reason = why;
        return result;
    }
    if (point.Name.front() == '#') {
        // A line that starts with "#" is a comment: the point would vanish without an error.
        result.reason = "measurement starts with \"#\"";
        return result;
    }
    std::string line = escapeMeasurement(point.Name);
    for (const auto& [key, value] : point.Tags) {
        if (auto why = unwritable("tag key", key); !why.empty()) {
            result.reason = why;
            return result;
        }
        if (auto why = unwritable("tag value", value); !why.empty()) {
            result.reason = fmt::format("{} (tag {})", why, key);
            return result;
        }
        line += ',';
        line += escapeKey(key);
        line += '=';
        line += escapeKey(value);
    }
    char separator = ' ';
    std::string notes;
    for (const auto& [key, value] : point.Fields) {
        if (auto why = unwritable("field key", key); !why.empty()) {
            result.reason = why;
            return result;
        }
        std::string text;
        if (const double* number = std::get_if<double>(&value)) {
            if (!std::isfinite(*number)) {
                notes += fmt::format("{}field {} is {}", notes.empty() ? "" : "; ", key, formatFloat(*number));
                continue;
            }
            text = formatFloat(*number);
        } else if (const bool* flag = std::get_if<bool>(&value)) {
            text = *flag ? "true" : "false";
        } else {
            const auto& string = std::get<std::string>(value);
            if (string.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
                // No escape exists for them, and some parsers end the line at a raw one.
                notes += fmt::format("{}field {} holds a line break or NUL", notes.empty() ? "" : "; ", key);
                continue;
            }
            text = '"' + escapeStringField(string) + '"';
        }
        line += separator;
        line += escapeKey(key);
        line += '=';
        line += text;
        separator = ',';
    }
    result.reason = notes;
    if (separator == ' ') {
        if (result.reason.empty()) {
            result.reason = "no fields";
        }
        return result;
    }
    line += ' ';
    line += std::to_string(point.Ts.time_since_epoch().count());
    result.ok = true;
    result.text = std::move(line);
    return result;
}

}  // namespace seriesfeed::services
