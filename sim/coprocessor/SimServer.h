#pragma once

// The socket side of coprocessor-sim: accepts connections on a Unix socket and
// serves the simwire protocol (SPI transfers, line requests and levels, test
// control) against one CoprocessorModel, from a single thread.

#include "sim/coprocessor/CoprocessorModel.h"

#include <atomic>
#include <map>
#include <string>

namespace veltra::sim {

class SimServer {
public:
    SimServer(CoprocessorModel& model, std::string socketPath);
    ~SimServer();

    // Binds the socket (replacing a stale socket file); false with errno on failure.
    bool listen();
    // Serves until `stop` becomes true (checked at least every 100 ms).
    void serve(const std::atomic<bool>& stop);

private:
    struct Connection {
        int fd = -1;
    };
    bool handle(int fd);
    void closeConnection(int fd);

    CoprocessorModel& model_;
    const std::string path_;
    int listenFd_ = -1;
    std::map<int, Connection> connections_;
    int boot0Owner_ = -1;  // connection holding the line, -1 when free
    int resetOwner_ = -1;
};

}  // namespace veltra::sim
