#pragma once

// The settings of sealkeeper, loaded once at start from flags, the
// SEALKEEPER_* environment and sealkeeper.json.

#include "sealkeeper/Models.h"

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
};

// May end the process (help, bad flags). The two holders of `CA` are made
// here, empty.
Config NewConfig(int argc, char** argv);

}  // namespace sealkeeper
