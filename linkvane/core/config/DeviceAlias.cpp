#include "linkvane/core/config/DeviceAlias.h"

#include <charconv>
#include <regex>
#include <spdlog/spdlog.h>

namespace veltra::qevo {

namespace {

// Compiled once: every REST request that names a device goes through here.
const std::regex& aliasPattern() {
    static const std::regex pattern(R"(^master(\d+)port(\d+)$)", std::regex::ECMAScript);
    return pattern;
}

enum class Conversion { ok, outOfRange, invalid };

Conversion toSigned32(const std::string& digits, std::uint32_t& out) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range) {
        return Conversion::outOfRange;
    }
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return Conversion::invalid;
    }
    out = static_cast<std::uint32_t>(value);
    return Conversion::ok;
}

bool report(Conversion conversion) {
    if (conversion == Conversion::outOfRange) {
        spdlog::warn("DevicesService - out_of_range");
    } else if (conversion == Conversion::invalid) {
        spdlog::warn("DevicesService - invalid_argument");
    }
    return conversion == Conversion::ok;
}

}  // namespace

bool parseDeviceAlias(const std::string& alias, std::uint32_t& master, std::uint32_t& port) {
    try {
        std::smatch match;
        if (!std::regex_search(alias, match, aliasPattern())) {
            return false;
        }
        if (!report(toSigned32(match[1].str(), master)) || !report(toSigned32(match[2].str(), port))) {
            return false;
        }
    } catch (const std::regex_error& error) {
        spdlog::error("DevicesService - regex error: {}", error.what());
        return false;
    }
    if (master == 0) {
        return false;
    }
    return master != 1 || port != 0;
}

}  // namespace veltra::qevo
