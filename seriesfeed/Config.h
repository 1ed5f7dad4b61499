#pragma once

// The settings of seriesfeed, built once at start and read-only afterwards.

#include "services/skeleton/Config.h"

#include <cstdint>
#include <string>

namespace seriesfeed::config {

struct LoggingConfig {
    std::int8_t Level = 1;
};

struct MqttConfig {
    std::string Broker;
    std::string Clientid;
};

struct InfluxConfig {
    std::string URL;
    std::string SocketPath;  // empty: TCP to the URL's host
    std::string Dbname;
    std::string Admin;  // "user:password", used as the token; never logged
};

struct Config {
    LoggingConfig Logging;
    MqttConfig Mqtt;
    InfluxConfig Influx;
    // Written once the values have been found usable, when no settings file was found.
    skeleton::DefaultConfigFile DefaultFile;
};

// Flags, then SERIESFEED_<KEY> environment variables, then seriesfeed.json,
// then the defaults. Ends the process on --help (0) and on bad flags (2).
Config NewConfig(int argc, char** argv);

// Why the settings cannot be used (a URL whose port no socket can have), or empty.
std::string problemOf(const Config& config);

}  // namespace seriesfeed::config
