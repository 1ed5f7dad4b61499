/*
 * Converts the port modes of the on-board master and the settings of an EtherNet/IP master to JSON
 * files and back. Both loaders go through readMasterFile, which turns away a file whose "typeId"
 * belongs to the other form before anything is applied. After that they work member by member, so
 * a missing or mistyped member leaves the caller's value in place; the caller therefore passes in
 * its defaults. The interval is the exception: without a usable one the fallback is taken and the
 * file rewritten.
 */
#include "linkvane/core/gatherer/MasterFiles.h"

#include "linkvane/core/config/FileUtils.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <optional>

namespace veltra::qevo {

using nlohmann::json;

namespace {

// The root object of a master file of the given form, or nothing.
std::optional<json> readMasterFile(const std::string& path, MasterType type) {
    json document;
    if (!readJsonFile(path, document) || !document.is_object()) {
        return std::nullopt;
    }
    const auto typeId = document.find("typeId");
    // The kind is checked before get(), which would throw on a string. A "typeId" of 1.0 or -1 is
    // a number but not an unsigned one, so it is rejected too.
    if (typeId == document.end() || !typeId->is_number_unsigned() ||
        typeId->get<std::uint64_t>() != static_cast<std::uint64_t>(type)) {
        return std::nullopt;
    }
    return document;
}

bool applyModeByte(const json& element, const char* key, std::uint8_t& byte) {
    if (!element.is_object()) {
        return false;
    }
    const auto found = element.find(key);
    if (found == element.end() || !found->is_number_unsigned()) {
        return false;
    }
    // Larger numbers wrap instead of failing: 268 is 0x10C and gives 12.
    byte = static_cast<std::uint8_t>(found->get<std::uint64_t>() & 0xFF);
    return true;
}

void applyString(const json& document, const char* key, std::string& target) {
    const auto found = document.find(key);
    if (found != document.end() && found->is_string()) {
        target = found->get<std::string>();
    }
}

// A number that fits the 64-bit interval; huge or non-finite values do not.
std::optional<std::int64_t> intervalOf(const json& document) {
    const auto found = document.find("interval");
    if (found == document.end()) {
        return std::nullopt;
    }
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        // A larger value would turn negative in the cast below.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    // The library also calls unsigned numbers integers, so this test has to come after the
    // unsigned one; what arrives here from a parsed file is negative.
    if (found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    if (found->is_number_float()) {
        // 1500.9 becomes 1500 and -2.7 becomes -2.
        const double value = std::trunc(found->get<double>());
        // 2^63 as a double; anything at or beyond it cannot be converted.
        constexpr double limit = 9223372036854775808.0;
        // The bounds differ because -2^63 itself fits the 64-bit range while +2^63 does not. Zero
        // and negative intervals pass; the range is left to the caller.
        if (!std::isfinite(value) || value >= limit || value < -limit) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

}  // namespace

json hostMasterFileJson(const HostPortModes& modes) {
    json document = json::object();
    document["typeId"] = static_cast<std::uint32_t>(MasterType::HOST);
    json ports = json::array();
    for (std::size_t index = 0; index < modes.size(); ++index) {
        const json port = {{"portModePin2", modes[index].iqMode}, {"portModePin4", modes[index].cqMode}};
        ports.push_back(port);
        // Each port is written twice, as an element of "ports" and as a member "port0" to "port3".
        // Loading reads the array alone, so a change made by hand to "port0" has no effect.
        document[fmt::format("port{}", index)] = port;
    }
    document["ports"] = std::move(ports);
    return document;
}

bool saveHostMasterFile(const std::string& path, const HostPortModes& modes) {
    return writeJsonToFile(path, hostMasterFileJson(modes));
}

bool loadHostMasterFile(const std::string& path, HostPortModes& modes) {
    const auto document = readMasterFile(path, MasterType::HOST);
    if (!document) {
        return false;
    }
    const auto ports = document->find("ports");
    // A shorter array is accepted: with two elements ports 3 and 4 keep their modes, and an empty
    // array changes nothing yet counts as complete.
    if (ports == document->end() || !ports->is_array() || ports->size() > modes.size()) {
        return false;
    }
    bool complete = true;
    for (std::size_t index = 0; index < ports->size(); ++index) {
        const json& element = (*ports)[index];
        // The &= does not short-circuit, so a bad pin 4 byte does not keep the pin 2 byte or the
        // later ports from being applied.
        complete &= applyModeByte(element, "portModePin4", modes[index].cqMode);
        complete &= applyModeByte(element, "portModePin2", modes[index].iqMode);
    }
    return complete;
}

// A negative port count is written as 0; cast directly, -1 would become 4294967295, which the
// loader skips as too large.
json eipMasterFileJson(const EipMasterSettings& settings) {
    return {
        {"typeId", static_cast<std::uint32_t>(MasterType::EIP)},
        {"numberOfPorts", static_cast<std::uint32_t>(std::max(settings.numberOfPorts, 0))},
        {"ipAddress", settings.ipAddress},
        {"vendorId", settings.vendorId},
        {"productId", settings.productId},
        {"productName", settings.productName},
        {"serialNumber", settings.serialNumber},
        {"firmwareRevision", settings.firmwareRevision},
        {"interval", settings.interval},
    };
}

bool saveEipMasterFile(const std::string& path, const EipMasterSettings& settings) {
    return writeJsonToFile(path, eipMasterFileJson(settings));
}

bool loadEipMasterFile(const std::string& path, EipMasterSettings& settings, std::int64_t fallbackIntervalMs) {
    const auto document = readMasterFile(path, MasterType::EIP);
    if (!document) {
        return false;
    }
    applyString(*document, "ipAddress", settings.ipAddress);
    const auto ports = document->find("numberOfPorts");
    if (ports != document->end() && ports->is_number_unsigned() &&
        ports->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        settings.numberOfPorts = static_cast<std::int32_t>(ports->get<std::uint64_t>());
    }
    applyString(*document, "vendorId", settings.vendorId);
    applyString(*document, "productId", settings.productId);
    applyString(*document, "productName", settings.productName);
    applyString(*document, "serialNumber", settings.serialNumber);
    applyString(*document, "firmwareRevision", settings.firmwareRevision);
    if (const auto interval = intervalOf(*document)) {
        settings.interval = *interval;
    } else {
        // Set before saving so that the file receives the fallback. The rewrite also stores the
        // caller's values for members that were skipped above, and a failed write does not change
        // the result.
        settings.interval = fallbackIntervalMs;
        saveEipMasterFile(path, settings);
    }
    return true;
}

}  // namespace veltra::qevo
