#pragma once

#include "linkvane/core/eip/EipCodec.h"
#include "linkvane/core/eip/EipSession.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace veltra::qevo::eip {

// The UDP socket of the class-1 connections of this process. Masters send
// their input data to one port of the gateway (2222 by default), so every
// connection shares the socket; datagrams are sorted by connection id.
class ImplicitIoSocket {
public:
    // The socket for this local port, bound on first use (0: any free port).
    // Throws std::system_error when the port cannot be bound.
    static std::shared_ptr<ImplicitIoSocket> forPort(std::uint16_t port);
    ~ImplicitIoSocket();

    std::uint16_t localPort() const { return boundPort; }
    void subscribe(std::uint32_t connectionId);
    void unsubscribe(std::uint32_t connectionId);
    // Waits up to `wait` for datagrams (or for `wakeFd` to become readable), files
    // them by connection id and returns those that arrived for `connectionId`.
    std::vector<Bytes> collect(std::uint32_t connectionId, std::chrono::milliseconds wait, int wakeFd = -1);
    void sendTo(std::uint32_t address, std::uint16_t port, const Bytes& datagram);

private:
    explicit ImplicitIoSocket(std::uint16_t port);
    void drain();

    int fd = -1;
    std::uint16_t boundPort = 0;
    std::mutex mutex;
    std::map<std::uint32_t, std::deque<Bytes>> queues;
};

// One class-1 I/O connection opened by a Forward Open. Its listeners are
// called from ConnectionManager::handleConnections.
class IoConnection {
public:
    using ReceiveDataListener = std::function<void(std::uint32_t runIdleHeader, std::uint16_t sequence, const Bytes& data)>;
    using SendDataListener = std::function<void(Bytes& data)>;
    using CloseListener = std::function<void()>;

    void setReceiveDataListener(ReceiveDataListener listener) { onReceive = std::move(listener); }
    void setSendDataListener(SendDataListener listener) { onSend = std::move(listener); }
    void setCloseListener(CloseListener listener) { onClose = std::move(listener); }

    std::uint32_t o2tConnectionId() const { return ids.o2tConnectionId; }
    std::uint32_t t2oConnectionId() const { return ids.t2oConnectionId; }

private:
    friend class ConnectionManager;
    using Clock = std::chrono::steady_clock;

    ConnectionParameters parameters;
    ConnectionIdentifiers ids;
    std::shared_ptr<ImplicitIoSocket> socket;
    std::uint32_t targetAddress = 0;
    std::uint16_t targetPort = 0;
    std::uint32_t encapsulationSequence = 0;
    std::uint16_t outputSequence = 0;
    bool haveInputSequence = false;
    std::uint16_t lastInputSequence = 0;
    Clock::time_point lastReceive;
    Clock::time_point nextSend;
    Clock::duration watchdog{};
    std::atomic<bool> open{true};
    ReceiveDataListener onReceive;
    SendDataListener onSend;
    CloseListener onClose;
};

// Opens, services and closes class-1 connections.
class ConnectionManager {
public:
    explicit ConnectionManager(std::uint16_t localUdpPort = kDefaultUdpPort);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Standard Forward Open. Network failures throw std::system_error; a refusal
    // by the target gives an empty handle (and is logged).
    std::weak_ptr<IoConnection> forwardOpen(EipSession& session, const ConnectionParameters& parameters);
    // Forward Close; the connection is dropped whatever the target answers.
    void forwardClose(EipSession& session, const std::weak_ptr<IoConnection>& connection);
    // Receives, sends and supervises; listeners run here. Waits until a datagram
    // arrives, the next send or watchdog is due or interrupt() is called, at most `wait`.
    void handleConnections(std::chrono::milliseconds wait);
    // Ends the present wait of handleConnections and makes every later one return at once.
    void interrupt();
    bool hasOpenConnections();

    static constexpr std::uint16_t kDefaultUdpPort = 2222;

private:
    std::uint16_t localUdpPort;
    int wakeFd = -1;  // eventfd, readable once interrupted
    std::mutex mutex;
    std::vector<std::shared_ptr<IoConnection>> connections;
};

}  // namespace veltra::qevo::eip
