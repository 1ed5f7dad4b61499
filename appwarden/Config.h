#pragma once

// appwarden's settings: flags, APPWARDEN_<KEY> variables, appwarden.json, defaults.

#include "services/skeleton/Config.h"
#include "services/skeleton/JsonFileStore.h"

#include <cstdint>
#include <string>

namespace appwarden {

struct ServerConfig {
    std::string Host;
    int Port = 0;
};

struct SDCardConfig {
    std::string Mountpoint;
    std::string MMCDevice;
};

struct DockerConfig {
    std::string Endpoint;
    std::string Socket;
    std::string PortainerImageName;
    std::string PortainerImageFile;
};

struct Config {
    struct {
        std::int8_t Level = 1;
    } Logging;
    ServerConfig Server;
    skeleton::DbConfig Db;
    SDCardConfig SDCard;
    DockerConfig Docker;
    // Prefix of every path the service reads itself (device node, mount
    // table, mount point statistics); empty on the device.
    std::string SystemRoot;
    // Written once the service has started, when no settings file was found.
    skeleton::DefaultConfigFile DefaultFile;
};

Config NewConfig(int argc, char** argv);

}  // namespace appwarden
