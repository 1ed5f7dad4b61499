/*
 * Runs class-1 I/O over one shared UDP socket per local port. forwardOpen negotiates ids and
 * timing over the TCP session, then adds the connection to the manager's list; handleConnections,
 * called repeatedly, collects input, checks the watchdog and sends output for each entry. The
 * socket files datagrams into one queue per subscribed connection id, so an id has to be
 * subscribed before its data can be received. The socket's mutex guards the queues and the
 * manager's mutex guards the list; listeners run with neither held.
 */
#include "linkvane/core/eip/IoConnection.h"

#include "common/eip/EipConstants.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace veltra::qevo::eip {

namespace {

// The generator is shared by all threads and is not thread-safe itself, hence the lock around each
// draw.
std::uint32_t randomNumber() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    return generator();
}

// The connection id of an I/O datagram, without decoding the rest.
std::optional<std::uint32_t> connectionIdOf(const Bytes& datagram) {
    // A datagram that cannot be decoded, or has no address item of at least 4 bytes, gives
    // nullopt, so drain can skip it without handling exceptions.
    try {
        ByteReader reader(datagram);
        for (const auto& item : decodeCpf(reader)) {
            if (item.type == kItemSequencedAddress && item.data.size() >= 4) {
                return ByteReader(item.data).u32();
            }
        }
    } catch (const ProtocolError&) {
    }
    return std::nullopt;
}

}  // namespace

// The map holds weak pointers, so the socket closes when its last user lets go and the next call
// binds anew. The lock spans lookup and creation; otherwise two threads could both try to bind the
// port. The key is the requested port, so callers asking for 0 share one socket while it lives.
std::shared_ptr<ImplicitIoSocket> ImplicitIoSocket::forPort(std::uint16_t port) {
    static std::mutex mutex;
    static std::map<std::uint16_t, std::weak_ptr<ImplicitIoSocket>> sockets;
    std::lock_guard lock(mutex);
    if (auto existing = sockets[port].lock()) {
        return existing;
    }
    std::shared_ptr<ImplicitIoSocket> created(new ImplicitIoSocket(port));
    sockets[port] = created;
    return created;
}

ImplicitIoSocket::ImplicitIoSocket(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "I/O socket");
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof local;
    // getsockname overwrites the requested port with the bound one, which is how localPort() gets
    // a real number after a request for port 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        // Saved first because close may change errno. The destructor does not run when a
        // constructor throws, so the descriptor is closed here.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "bind of the I/O port");
    }
    boundPort = ntohs(local.sin_port);
}

ImplicitIoSocket::~ImplicitIoSocket() { ::close(fd); }

void ImplicitIoSocket::subscribe(std::uint32_t connectionId) {
    std::lock_guard lock(mutex);
    // Creates the queue or empties an existing one, so a new subscriber never reads datagrams left
    // from earlier use of the id.
    queues[connectionId].clear();
}

void ImplicitIoSocket::unsubscribe(std::uint32_t connectionId) {
    std::lock_guard lock(mutex);
    queues.erase(connectionId);
}

// Called with the mutex held, as it writes to the queues. The socket is non-blocking, so the loop
// empties the kernel's buffer and ends when recv reports that nothing is left.
void ImplicitIoSocket::drain() {
    Bytes buffer(2048);
    while (true) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nothing more (or an error the next datagram will show again)
        }
        Bytes datagram(buffer.begin(), buffer.begin() + got);
        const auto id = connectionIdOf(datagram);
        if (!id) {
            continue;
        }
        const auto queue = queues.find(*id);
        // Datagrams for ids nobody subscribed to are dropped. A queue holds at most 64; once it is
        // full the newest datagrams are lost, which bounds memory when a connection is not
        // collected.
        if (queue != queues.end() && queue->second.size() < 64) {
            queue->second.push_back(std::move(datagram));
        }
    }
}

std::vector<Bytes> ImplicitIoSocket::collect(std::uint32_t connectionId, std::chrono::milliseconds wait, int wakeFd) {
    // The wait happens before the mutex is taken, so other threads can subscribe and unsubscribe
    // meanwhile. The result of poll is not needed: drain finds whatever has arrived. A negative
    // wakeFd leaves only the socket to be polled.
    if (wait.count() > 0) {
        pollfd pfds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        ::poll(pfds, wakeFd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    }
    std::lock_guard lock(mutex);
    // This also files datagrams of other connections, which stay queued until their own collect
    // call.
    drain();
    std::vector<Bytes> out;
    const auto queue = queues.find(connectionId);
    if (queue != queues.end()) {
        out.assign(std::make_move_iterator(queue->second.begin()), std::make_move_iterator(queue->second.end()));
        queue->second.clear();
    }
    return out;
}

// Address and port are taken in host byte order and converted here.
void ImplicitIoSocket::sendTo(std::uint32_t address, std::uint16_t port, const Bytes& datagram) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(address);
    // A lost datagram is what UDP allows; the target's watchdog notices lasting loss.
    [[maybe_unused]] const auto sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                                reinterpret_cast<sockaddr*>(&target), sizeof target);
}

std::weak_ptr<IoConnection> ConnectionManager::forwardOpen(EipSession& session, const ConnectionParameters& parameters) {
    auto connection = std::make_shared<IoConnection>();
    connection->parameters = parameters;
    connection->socket = ImplicitIoSocket::forPort(localUdpPort);
    // Setting the lowest bit keeps the proposed id from being 0.
    connection->ids.t2oConnectionId = randomNumber() | 1u;
    // The target assigns this id; the request carries 0 and the reply fills it in.
    connection->ids.o2tConnectionId = 0;
    connection->ids.connectionSerialNumber = static_cast<std::uint16_t>(randomNumber());

    std::vector<CpfItem> extra;
    if (connection->socket->localPort() != kImplicitUdpPort) {
        // Tell the target where our input data must go when it is not the usual port.
        extra.push_back({kItemSockaddrTtoO, encodeSockaddrItem({0, connection->socket->localPort()})});
    }
    // Subscribed before the request goes out, because the target may send input as soon as it
    // accepts and drain would discard datagrams with an unknown id.
    connection->socket->subscribe(connection->ids.t2oConnectionId);
    std::vector<CpfItem> replyItems;
    MessageReply reply;
    try {
        reply = session.sendRRData(encodeForwardOpenRequest(parameters, connection->ids), extra, &replyItems);
    } catch (...) {
        connection->socket->unsubscribe(connection->ids.t2oConnectionId);
        throw;
    }
    const auto result = decodeForwardOpenReply(reply);
    if (!result.accepted) {
        connection->socket->unsubscribe(connection->ids.t2oConnectionId);
        spdlog::error("Forward Open refused with status 0x{:02X}, extended status 0x{:04X}", result.generalStatus,
                      result.extendedStatus);
        return {};
    }
    // The target may answer with another id than the one proposed; the subscription then moves to
    // it, or all input would be dropped.
    if (result.t2oConnectionId != connection->ids.t2oConnectionId) {
        connection->socket->unsubscribe(connection->ids.t2oConnectionId);
        connection->ids.t2oConnectionId = result.t2oConnectionId;
        connection->socket->subscribe(result.t2oConnectionId);
    }
    connection->ids.o2tConnectionId = result.o2tConnectionId;
    // Output goes to the session's peer on the usual port unless the reply carries a socket
    // address item. An address of 0 in that item replaces only the port.
    connection->targetAddress = session.peerAddress();
    connection->targetPort = kImplicitUdpPort;
    if (const auto* item = findItem(replyItems, kItemSockaddrOtoT)) {
        const auto address = decodeSockaddrItem(item->data);
        connection->targetPort = address.port;
        if (address.address != 0) {
            connection->targetAddress = address.address;
        }
    }
    const auto t2oApi = std::chrono::microseconds(result.t2oApi != 0 ? result.t2oApi : parameters.t2oRpi);
    // The multiplier is an exponent capped at 7, so the factor runs from 4 to 512. With an
    // interval of 60000 us and multiplier 2 the span is 60 ms * 16 = 960 ms.
    connection->watchdog = t2oApi * (4u << std::min<unsigned>(parameters.connectionTimeoutMultiplier, 7));
    connection->lastReceive = IoConnection::Clock::now();
    // Makes the first output due on the next pass of handleConnections.
    connection->nextSend = connection->lastReceive;
    if (result.o2tApi != 0) {
        // handleConnections paces its sends by this field, so the interval granted by the target
        // replaces the requested one.
        connection->parameters.o2tRpi = result.o2tApi;
    }
    std::lock_guard lock(mutex);
    // Added last, so a concurrent handleConnections sees the connection only once its ids, target
    // and times are set. The list owns it; the caller gets a weak handle.
    connections.push_back(connection);
    return connection;
}

void ConnectionManager::forwardClose(EipSession& session, const std::weak_ptr<IoConnection>& handle) {
    auto connection = handle.lock();
    if (!connection) {
        return;
    }
    {
        std::lock_guard lock(mutex);
        // Removed from the list and unsubscribed before the network call, so the connection is
        // gone locally even if sendRRData throws.
        std::erase(connections, connection);
    }
    connection->socket->unsubscribe(connection->ids.t2oConnectionId);
    const auto reply = session.sendRRData(
        encodeForwardCloseRequest(connection->parameters, connection->ids.connectionSerialNumber));
    if (reply.generalStatus != kStatusSuccess) {
        spdlog::debug("Forward Close answered with status 0x{:02X}", reply.generalStatus);
    }
}

ConnectionManager::ConnectionManager(std::uint16_t localUdpPort)
    : localUdpPort(localUdpPort), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

ConnectionManager::~ConnectionManager() { ::close(wakeFd); }

void ConnectionManager::interrupt() {
    const std::uint64_t one = 1;
    // Nothing here reads the eventfd, so it stays readable after the first write.
    [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
}

void ConnectionManager::handleConnections(std::chrono::milliseconds wait) {
    std::vector<std::shared_ptr<IoConnection>> current;
    {
        std::lock_guard lock(mutex);
        // Working on a copy keeps the mutex free while listeners run, so they may open or close
        // connections. The shared pointers keep each connection alive for this pass even if it is
        // closed meanwhile.
        current = connections;
    }
    // Nothing is due before the next send or the end of a watchdog span, so the
    // thread sleeps until then instead of waking up to find nothing to do.
    auto due = IoConnection::Clock::now() + wait;
    for (const auto& connection : current) {
        // Closed connections stay listed until forwardClose; their expired watchdog would
        // otherwise put the due time in the past.
        if (connection->open) {
            due = std::min({due, connection->nextSend, connection->lastReceive + connection->watchdog});
        }
    }
    const auto left = due - IoConnection::Clock::now();
    // Rounded up: a wait rounded down to 0 would spin until the due time.
    wait = left.count() > 0 ? std::chrono::ceil<std::chrono::milliseconds>(left) : std::chrono::milliseconds(0);
    if (current.empty() && wait.count() > 0) {
        pollfd pfd{wakeFd, POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(wait.count()));
    }
    bool waited = false;
    for (auto& connection : current) {
        if (!connection->open) {
            continue;
        }
        // Only the first open connection waits; the others just pick up what has arrived, so one
        // pass does not add up several waits.
        const auto packets = connection->socket->collect(connection->ids.t2oConnectionId,
                                                         waited ? std::chrono::milliseconds(0) : wait, wakeFd);
        waited = true;
        const auto now = IoConnection::Clock::now();
        for (const auto& datagram : packets) {
            try {
                const auto packet = decodeImplicitPacket(datagram, connection->parameters.t2oRealTimeFormat);
                // Repeats count as a sign of life too: they feed the watchdog though their data is
                // not delivered.
                connection->lastReceive = now;
                // The signed 16-bit difference survives the wrap of the counter: after 65535, a
                // count of 1 gives 2 and is new, while 4 after 5 gives -1 and is dropped. The
                // first packet is accepted whatever its count.
                const bool isNew = !connection->haveInputSequence ||
                                   static_cast<std::int16_t>(packet.sequenceCount - connection->lastInputSequence) > 0;
                if (!isNew) {
                    continue;  // a repeat of data already seen
                }
                connection->haveInputSequence = true;
                connection->lastInputSequence = packet.sequenceCount;
                if (connection->onReceive) {
                    connection->onReceive(packet.runIdleHeader, packet.sequenceCount, packet.data);
                }
            } catch (const ProtocolError& error) {
                spdlog::debug("Dropped a malformed I/O datagram: {}", error.what());
            }
        }
        if (now - connection->lastReceive > connection->watchdog) {
            // The entry stays in the list with open cleared, so the handle remains valid and
            // forwardClose can still be called for it.
            connection->open = false;
            connection->socket->unsubscribe(connection->ids.t2oConnectionId);
            if (connection->onClose) {
                connection->onClose();
            }
            continue;
        }
        if (now >= connection->nextSend) {
            // The listener gets a zeroed buffer of the negotiated size on every send; without a
            // listener, zeros go out.
            Bytes data(connection->parameters.o2tDataSize(), 0);
            if (connection->onSend) {
                connection->onSend(data);
            }
            ImplicitPacket packet;
            packet.connectionId = connection->ids.o2tConnectionId;
            packet.encapsulationSequence = ++connection->encapsulationSequence;
            packet.sequenceCount = ++connection->outputSequence;
            packet.runIdleHeader = 1;  // run
            packet.data = std::move(data);
            connection->socket->sendTo(connection->targetAddress, connection->targetPort,
                                       encodeImplicitPacket(packet, connection->parameters.o2tRealTimeFormat));
            const auto rpi = std::chrono::microseconds(connection->parameters.o2tRpi);
            connection->nextSend += rpi;
            // Advancing from the planned time keeps the rhythm when a pass is slightly late. With
            // a 10 ms interval and a send due at 100, a pass at 103 plans 110; a pass at 125 finds
            // 110 already past and plans 135, so missed sends are not made up in a burst.
            if (connection->nextSend < now) {
                connection->nextSend = now + rpi;
            }
        }
    }
}

// Connections closed by the watchdog are still listed but do not count.
bool ConnectionManager::hasOpenConnections() {
    std::lock_guard lock(mutex);
    for (const auto& connection : connections) {
        if (connection->open) {
            return true;
        }
    }
    return false;
}

}  // namespace veltra::qevo::eip
