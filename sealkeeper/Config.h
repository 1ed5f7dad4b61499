#pragma once

// The settings of sealkeeper, loaded once at start from flags, the
// SEALKEEPER_* environment and sealkeeper.json.

#include "sealkeeper/Models.h"
#include "services/skeleton/Config.h"

#include <cstdint>
#include <string>

namespace sealkeeper {

struct Config {
    struct {
        std::int8_t Level = 1;
    } Logging;
    struct {
        std::string Host;
        int Port = 0;
    } Server;
    struct {
        std::string URL;
    } Norix;
    struct {
        std::string Path;
    } Db;
    CAconfig CA;
    bool CheckRequest = false;
    std::string TriggerSocket;
    // Written once the daemon has started, when no settings file was found;
    // never by the one-shot --trigger-check.
    skeleton::DefaultConfigFile DefaultFile;
};

// May end the process: -h/--help prints the usage on stdout (status 0); an
// unknown flag or a bad value prints it on stderr (status 2). The two holders
// of `CA` are made here, empty.
Config NewConfig(int argc, char** argv);

// True when the command line asks for the usage.
bool HelpAsked(int argc, char** argv);

// The lowest and highest port the HTTP API may be given.
constexpr int kLowestPort = 1;
constexpr int kHighestPort = 65535;

}  // namespace sealkeeper
