#include "linkvane/core/config/DeviceAlias.h"

#include <charconv>
#include <string_view>
#include <spdlog/spdlog.h>

namespace veltra::qevo {

namespace {

// The alias grammar is "master" digits "port" digits, the whole text. A
// hand-written matcher keeps std::regex (and its compile cost and GCC 12
// sanitizer warnings) out of a path every REST request takes.
bool takeLiteral(std::string_view& rest, std::string_view literal) {
    // substr stops at the end of the text, so a rest shorter than the literal compares unequal.
    if (rest.substr(0, literal.size()) != literal) {
        return false;
    }
    rest.remove_prefix(literal.size());
    return true;
}

std::string takeDigits(std::string_view& rest) {
    std::size_t count = 0;
    while (count < rest.size() && rest[count] >= '0' && rest[count] <= '9') {
        ++count;
    }
    std::string digits(rest.substr(0, count));
    rest.remove_prefix(count);
    return digits;
}

enum class Conversion { ok, outOfRange, invalid };

// Goes through int32_t, so 2147483647 is the highest number taken; 2147483648 is out of range
// although out could hold it.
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
    std::string_view rest(alias);
    if (!takeLiteral(rest, "master")) {
        return false;
    }
    const std::string masterDigits = takeDigits(rest);
    if (masterDigits.empty() || !takeLiteral(rest, "port")) {
        return false;
    }
    const std::string portDigits = takeDigits(rest);
    if (portDigits.empty() || !rest.empty()) {
        return false;
    }
    // master is already written when the port fails to convert, so callers may use the numbers
    // only after true.
    if (!report(toSigned32(masterDigits, master)) || !report(toSigned32(portDigits, port))) {
        return false;
    }
    if (master == 0) {
        return false;
    }
    // master1port0 is refused; master1port1 and master2port0 are accepted.
    return master != 1 || port != 0;
}

std::string formatDeviceAlias(std::int64_t master, std::int64_t port) {
    return formatDeviceAlias("master" + std::to_string(master), port);
}

std::string formatDeviceAlias(std::string_view masterName, std::int64_t port) {
    std::string alias(masterName);
    alias += "port";
    alias += std::to_string(port);
    return alias;
}

}  // namespace veltra::qevo
