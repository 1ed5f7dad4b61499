#pragma once

// The set of simulated devices a simulator hosts, loaded from a device file
// (the format of sim/devices/default-devices.json, described in its README).

#include "sim/devices/SimDevice.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <vector>

namespace veltra::sim {

class SimDeviceSet {
public:
    // Throws std::runtime_error naming the file and the fault when the file cannot be
    // read or does not describe a valid device set.
    static SimDeviceSet load(const std::filesystem::path& path);
    static SimDeviceSet fromJson(const nlohmann::json& document);
    // The built-in default set (the content of default-devices.json at build time).
    static SimDeviceSet loadDefault();

    const std::vector<std::shared_ptr<SimDevice>>& devices() const { return devices_; }
    // The device whose file entry names `port` (1-based), or null.
    std::shared_ptr<SimDevice> deviceOnPort(int port) const;

private:
    std::vector<std::shared_ptr<SimDevice>> devices_;
};

// Parses one device entry; throws std::runtime_error on a malformed entry.
DeviceSpec parseDeviceSpec(const nlohmann::json& entry);

}  // namespace veltra::sim
