#pragma once

#include "knobwatch/FileSystem.h"

#include <cstdint>
#include <string>
#include <vector>

namespace knob {

inline constexpr const char* kConfigPath = "/etc/knobwatch/config.json";

struct Event {
    std::string node;
    std::uint8_t type = 0;
    std::uint8_t code = 0;
};

struct Led {
    std::string success;
    std::string failure;
    std::string ssh;
    std::string reset;
};

struct Action {
    bool enabled = false;
    std::string cmd;
    bool reboot = false;
};

// Index of each action in "actions".
enum ActionIndex : std::size_t { kActivateSsh = 0, kNetworkReset = 1, kFactoryReset = 2 };

struct Config {
    Event event;
    Led led;
    std::vector<Action> actions;
};

// The configuration file read once at start: keys matched regardless of case,
// unknown keys ignored, missing keys left empty. Each operation returns an
// error text, empty on success.
class SystemConfig {
public:
    explicit SystemConfig(std::string configPath = kConfigPath, const IFileSystem* fs = nullptr);

    std::string readFile(std::string& content) const;
    std::string set(const std::string& content);
    std::string validate() const;

    const Config& config() const { return config_; }
    const std::string& configPath() const { return configPath_; }

private:
    std::string configPath_;
    const IFileSystem& fs_;
    Config config_;
};

}  // namespace knob
