#pragma once

// The two forms of master<N>.json: the on-board master keeps its port modes,
// an EtherNet/IP master its address, identity and data rate. The gatherers own
// what the files hold; these functions only read and write the forms, so both
// gatherers validate the same way. Files are replaced through a temporary file.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace veltra::qevo {

// The "typeId" of a master file names the gatherer that owns it.
enum class MasterType : std::int32_t { UNKNOWN = 0, HOST = 1, EIP = 2 };

// Mode bytes of one on-board port as the co-processor takes them: C/Q (pin 4)
// and I/Q (pin 2). The defaults put C/Q into IO-Link mode and make I/Q a digital input.
struct HostPortMode {
    std::uint8_t cqMode = 12;
    std::uint8_t iqMode = 0x10;
};
using HostPortModes = std::array<HostPortMode, 4>;  // ports 1..4

nlohmann::json hostMasterFileJson(const HostPortModes& modes);
bool saveHostMasterFile(const std::string& path, const HostPortModes& modes);

// Applies what it can: a file of the wrong form (no object, "typeId" not the
// unsigned integer 1, "ports" missing, no array or longer than 4) changes
// nothing; otherwise every unsigned member sets its byte (low 8 bits) and any
// missing or odd member leaves its byte as it was. True only when every member
// of every element was applied.
bool loadHostMasterFile(const std::string& path, HostPortModes& modes);

// What an EtherNet/IP master remembers across restarts.
struct EipMasterSettings {
    std::string ipAddress;
    std::int32_t numberOfPorts = 0;
    std::string vendorId;
    std::string productId;
    std::string productName;
    std::string serialNumber;
    std::string firmwareRevision;
    std::int64_t interval = 500;  // milliseconds
};

nlohmann::json eipMasterFileJson(const EipMasterSettings& settings);
bool saveEipMasterFile(const std::string& path, const EipMasterSettings& settings);

// False, and nothing applied, for an unreadable file or one of another form
// ("typeId" not the unsigned integer 2). Otherwise every member of the right
// type is applied and others are skipped. Any JSON number is taken as the
// interval (fractions toward zero); without a usable one the interval becomes
// `fallbackIntervalMs` (the configured MQTT rate) and the file is rewritten at
// once so that it holds it.
bool loadEipMasterFile(const std::string& path, EipMasterSettings& settings, std::int64_t fallbackIntervalMs);

}  // namespace veltra::qevo
