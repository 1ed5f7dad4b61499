#pragma once

#include "sim/eip-master/SimMaster.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace veltra::sim::eipmaster {

struct ServerOptions {
    std::string address;            // unicast address to serve on
    std::uint16_t tcpPort = 44818;  // explicit messages and List Identity
    std::uint16_t ioPort = 2222;    // class-1 I/O
    std::string broadcast;          // also answer List Identity sent to this broadcast address
    bool refuseForwardOpen = false; // answer every Forward Open with "connection in use" (tests)
};

// Serves a SimMaster: encapsulation over TCP, List Identity over UDP and one
// class-1 I/O connection. run() returns when stop() is called.
class SimServer {
public:
    SimServer(SimMaster& master, ServerOptions options);
    ~SimServer();
    // Binds every socket; false (with the reason on stderr) when one cannot be bound.
    bool open();
    void run();
    void stop() { stopping = true; }

private:
    struct Connection;
    void serveClient(int fd, std::uint32_t peer);
    Bytes handleEncapsulation(std::uint16_t command, std::uint32_t& session, std::uint32_t sessionHandle,
                              const Bytes& payload, std::uint32_t peer, std::uint64_t context, bool& close);
    Bytes handleRequest(const Bytes& request, std::uint32_t peer, const std::vector<std::pair<std::uint16_t, Bytes>>& items,
                        std::vector<std::pair<std::uint16_t, Bytes>>& replyItems);
    Bytes forwardOpen(const Bytes& data, std::uint32_t peer, const std::vector<std::pair<std::uint16_t, Bytes>>& items);
    Bytes forwardClose(const Bytes& data);
    Bytes listIdentityReply() const;
    static Bytes listServicesReply();
    void serviceIo();

    SimMaster& master;
    ServerOptions options;
    int tcpListener = -1;
    int udpUnicast = -1;
    int udpBroadcast = -1;
    int udpIo = -1;
    std::atomic<bool> stopping{false};
    std::uint32_t ownAddress = 0;
    std::mutex connectionMutex;
    std::unique_ptr<Connection> connection;
    std::atomic<std::uint32_t> nextSession{0x1000};
};

}  // namespace veltra::sim::eipmaster
