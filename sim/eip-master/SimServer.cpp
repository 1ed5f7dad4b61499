/*
 * Serves one simulated master with a poll loop plus one thread for each TCP client. run() accepts
 * clients, answers List Identity datagrams, takes output data from the scanner and sends input
 * data when it falls due. On a client thread a message passes from serveClient through
 * handleEncapsulation and handleRequest to the identity, the ISDU service, or the opening and
 * closing of the I/O connection. The two sides meet in `connection`, which connectionMutex guards:
 * client threads create or drop it, and the poll loop feeds it and times it out. open() must
 * succeed before run() starts.
 */
#include "sim/eip-master/SimServer.h"

#include "common/eip/EipConstants.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace veltra::sim::eipmaster {

namespace eip = veltra::qevo::eip;
using Clock = std::chrono::steady_clock;
using Items = std::vector<std::pair<std::uint16_t, Bytes>>;

namespace {

// Little-endian reading that never runs past the end: a short message sets `bad`.
struct Reader {
    // Held by reference, so the buffer has to outlive the reader.
    const Bytes& data;
    std::size_t at = 0;
    bool bad = false;
    // Assembles up to four bytes, lowest first: 12 AF gives 0xAF12. A failed read returns 0 and
    // moves `at` to the end, so later reads of one byte or more fail too. Callers can therefore
    // read a whole layout in one go and test `bad` once afterwards.
    std::uint32_t take(std::size_t count) {
        if (at + count > data.size()) {
            bad = true;
            at = data.size();
            return 0;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            value |= static_cast<std::uint32_t>(data[at + i]) << (8 * i);
        }
        at += count;
        return value;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return take(4); }
    // A count of zero gives an empty result without setting `bad`, even at the end of the data, so
    // empty items and empty paths are valid.
    Bytes bytes(std::size_t count) {
        if (at + count > data.size()) {
            bad = true;
            at = data.size();
            return {};
        }
        Bytes out(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
        return out;
    }
    std::size_t left() const { return data.size() - at; }
};

// Appends integers lowest byte first, as the encapsulation and CIP fields need them; be16 and be32
// are for the socket addresses, which travel in network order. Each call returns the writer, so a
// layout can be written as one chain.
struct Writer {
    Bytes data;
    Writer& put(std::uint32_t value, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
        return *this;
    }
    Writer& u8(std::uint8_t v) { return put(v, 1); }
    Writer& u16(std::uint16_t v) { return put(v, 2); }
    Writer& u32(std::uint32_t v) { return put(v, 4); }
    Writer& be16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
    Writer& be32(std::uint32_t v) { return be16(static_cast<std::uint16_t>(v >> 16)).be16(static_cast<std::uint16_t>(v)); }
    Writer& raw(const Bytes& b) {
        // Byte by byte: GCC 12 takes the block copy of insert() after put()'s push_backs for an
        // overflow of the vector's storage.
        for (std::uint8_t byte : b) data.push_back(byte);
        return *this;
    }
};

// Reads a count, then for each item its type, length and data. A short message ends the loop early
// and may leave an empty last item behind, so callers have to check `reader.bad` before they trust
// the list.
Items readItems(Reader& reader) {
    Items items;
    const auto count = reader.u16();
    for (unsigned i = 0; i < count && !reader.bad; ++i) {
        const auto type = reader.u16();
        const auto length = reader.u16();
        items.emplace_back(type, reader.bytes(length));
    }
    return items;
}

// The inverse of readItems. Count and lengths are 16-bit fields; an empty list gives just the two
// zero bytes of the count.
Bytes writeItems(const Items& items) {
    Writer writer;
    writer.u16(static_cast<std::uint16_t>(items.size()));
    for (const auto& [type, data] : items) {
        writer.u16(type).u16(static_cast<std::uint16_t>(data.size())).raw(data);
    }
    return writer.data;
}

// Finds the first item of a type, so a duplicate further on is ignored. The pointer leads into
// `items` and holds only while that list is left unchanged.
const Bytes* itemOf(const Items& items, std::uint16_t type) {
    for (const auto& [t, data] : items) {
        if (t == type) {
            return &data;
        }
    }
    return nullptr;
}

// Puts the 24-byte header before the payload: command 2, length 2, session 4, status 4, context 8,
// options 4. The length counts the payload alone, and the context goes back as the caller received
// it.
Bytes encapsulate(std::uint16_t command, std::uint32_t session, std::uint32_t status, std::uint64_t context,
                  const Bytes& payload) {
    Writer writer;
    writer.u16(command).u16(static_cast<std::uint16_t>(payload.size())).u32(session).u32(status);
    writer.u32(static_cast<std::uint32_t>(context)).u32(static_cast<std::uint32_t>(context >> 32)).u32(0);
    return writer.raw(payload).data;
}

// Builds a CIP reply: service with the reply bit, a reserved byte, the general status, the number
// of extended status words, then the data. With an extended status that number is 1 and one word
// follows; without it, 0. The general status is therefore at offset 2, where handleRequest looks
// for it.
Bytes replyOf(std::uint8_t service, std::uint8_t status, const Bytes& data = {}, std::optional<std::uint16_t> extended = {}) {
    Writer writer;
    writer.u8(static_cast<std::uint8_t>(service | eip::kReplyFlag)).u8(0).u8(status);
    if (extended) {
        writer.u8(1).u16(*extended);
    } else {
        writer.u8(0);
    }
    return writer.raw(data).data;
}

// The parts of a request or connection path. An absent optional means the path had no such
// segment, which differs from a segment with value 0. Connection points keep their order, because
// forwardOpen tells output from input by position.
struct Path {
    std::optional<unsigned> classId;
    std::optional<unsigned> instance;
    std::optional<unsigned> attribute;
    std::vector<unsigned> connectionPoints;
    Bytes simpleData;
    bool bad = false;
};

// Logical segments of 8 or 16 bits (the 16-bit form pads its type byte) and a simple data segment.
Path parsePath(const Bytes& bytes) {
    Path path;
    Reader reader{bytes};
    while (reader.left() > 0 && !reader.bad) {
        const auto segment = reader.u8();
        unsigned value = 0;
        switch (segment) {
            case eip::kSegClass8:
            case eip::kSegInstance8:
            case eip::kSegConnectionPoint8:
            case eip::kSegAttribute8:
                value = reader.u8();
                break;
            case eip::kSegClass16:
            case eip::kSegInstance16:
            case eip::kSegConnectionPoint16:
            case eip::kSegAttribute16:
                reader.u8();
                value = reader.u16();
                break;
            case eip::kSegSimpleData:
                // The length byte counts 16-bit words, hence the doubling. `continue` skips the
                // switch below, which sorts only the logical segments.
                path.simpleData = reader.bytes(2u * reader.u8());
                continue;
            // The length of an unknown segment isn't known, so the parser can't step over it and
            // gives up on the whole path.
            default:
                path.bad = true;
                return path;
        }
        // The low two bits give the size of the value and the rest its kind, so clearing them
        // brings both sizes to one case: instance segments 0x24 and 0x25 both become 0x24.
        switch (segment & 0xFC) {  // the 8-bit type of either size
            case eip::kSegClass8:
                path.classId = value;
                break;
            case eip::kSegInstance8:
                path.instance = value;
                break;
            case eip::kSegConnectionPoint8:
                path.connectionPoints.push_back(value);
                break;
            case eip::kSegAttribute8:
                path.attribute = value;
                break;
        }
    }
    // A segment cut off at the end of the path only shows in the reader, so its flag is merged
    // into the result.
    path.bad = path.bad || reader.bad;
    return path;
}

// The set top bit keeps the id from being 0.
std::uint32_t randomId() {
    static std::mt19937 generator{std::random_device{}()};
    return generator() | 0x80000000u;
}

// Takes the address in host order and returns the bound socket, or -1 after printing the reason.
// The socket is non-blocking, so a receive in the poll loop can't hang when poll reported a
// datagram that is then gone.
int bindUdp(std::uint32_t address, std::uint16_t port, bool broadcast) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (broadcast) {
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "eip-master-sim: cannot bind UDP port %u: %s\n", port, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Address and port are in host order. The result of the send is ignored: a lost datagram is normal
// for UDP, and for I/O data the next cycle brings a fresh one.
void sendUdp(int fd, std::uint32_t address, std::uint16_t port, const Bytes& datagram) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(address);
    [[maybe_unused]] auto sent =
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
}

// Collects exactly `count` bytes, however TCP splits them. Returns false when the peer closes, on
// a receive error or on stop. A count of 0 succeeds at once, which suits messages without payload.
bool readFully(int fd, Bytes& into, std::size_t count, const std::atomic<bool>& stopping) {
    into.resize(count);
    std::size_t done = 0;
    while (done < count) {
        if (stopping) {
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        // The 100 ms limit lets an idle client thread look at `stopping` regularly; a blocking
        // recv would hold up the join at the end of run().
        if (::poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        const ssize_t got = ::recv(fd, into.data() + done, count - done, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

// State of the one I/O connection, used under connectionMutex. The master picks o2tId and expects
// it in incoming datagrams; the scanner picks t2oId and gets it in outgoing ones. Serial, vendor
// and originator serial together name the connection when it is closed. The target address and
// port are in host order.
struct SimServer::Connection {
    std::uint32_t o2tId = 0;
    std::uint32_t t2oId = 0;
    std::uint16_t serial = 0;
    std::uint16_t vendor = 0;
    std::uint32_t originatorSerial = 0;
    std::uint32_t targetAddress = 0;
    std::uint16_t targetPort = 0;
    std::chrono::microseconds t2oRpi{50000};
    Clock::duration watchdog{};
    Clock::time_point lastReceive;
    Clock::time_point nextSend;
    // Counts the datagrams sent, in the address item. `sequence` below is the 16-bit count before
    // the data and wraps from 65535 to 0. Both are incremented before use, so the first datagram
    // carries 1.
    std::uint32_t encapsulationSequence = 0;
    std::uint16_t sequence = 0;
};

SimServer::SimServer(SimMaster& master, ServerOptions options) : master(master), options(std::move(options)) {}

SimServer::~SimServer() {
    // Sockets that were not opened are still -1 and are skipped, which also covers an open() that
    // failed halfway. Client sockets are closed by their own threads.
    for (int fd : {tcpListener, udpUnicast, udpBroadcast, udpIo}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool SimServer::open() {
    in_addr parsed{};
    if (::inet_pton(AF_INET, options.address.c_str(), &parsed) != 1) {
        std::fprintf(stderr, "eip-master-sim: not an IPv4 address: %s\n", options.address.c_str());
        return false;
    }
    // Kept in host order, as bindUdp and be32 expect; the TCP bind below uses the network-order
    // value directly.
    ownAddress = ntohl(parsed.s_addr);
    tcpListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(tcpListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options.tcpPort);
    local.sin_addr.s_addr = parsed.s_addr;
    if (::bind(tcpListener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(tcpListener, 8) != 0) {
        std::fprintf(stderr, "eip-master-sim: cannot listen on %s:%u: %s\n", options.address.c_str(), options.tcpPort,
                     std::strerror(errno));
        return false;
    }
    // The UDP side of List Identity shares the number of the TCP port, while I/O data has a socket
    // of its own.
    udpUnicast = bindUdp(ownAddress, options.tcpPort, true);
    udpIo = bindUdp(ownAddress, options.ioPort, false);
    if (udpUnicast < 0 || udpIo < 0) {
        return false;
    }
    // Without a broadcast address udpBroadcast stays -1 and run() leaves it out of the poll.
    if (!options.broadcast.empty()) {
        in_addr broadcast{};
        if (::inet_pton(AF_INET, options.broadcast.c_str(), &broadcast) != 1) {
            std::fprintf(stderr, "eip-master-sim: not an IPv4 address: %s\n", options.broadcast.c_str());
            return false;
        }
        udpBroadcast = bindUdp(ntohl(broadcast.s_addr), options.tcpPort, true);
        if (udpBroadcast < 0) {
            return false;
        }
    }
    return true;
}

Bytes SimServer::listIdentityReply() const {
    Writer item;
    item.u16(1);  // encapsulation protocol version
    item.be16(AF_INET).be16(options.tcpPort).be32(ownAddress).u32(0).u32(0);
    item.raw(master.identityAttributes());
    item.u8(3);  // state: operational
    return writeItems({{eip::kItemListIdentity, item.data}});
}

// One item: the "Communications" service, CIP over TCP and class-0/1 over UDP.
Bytes SimServer::listServicesReply() {
    Writer item;
    item.u16(1).u16(0x0120);
    // The name field is 16 bytes wide: 14 letters and two zero bytes from the array's
    // initialisation. The whole array is sent, not just the text.
    const char name[16] = "Communications";
    item.raw(Bytes(name, name + sizeof name));
    return writeItems({{eip::kItemListServices, item.data}});
}

void SimServer::run() {
    std::vector<std::thread> clients;
    while (!stopping) {
        // The broadcast socket comes last so that it can be dropped by polling three entries
        // instead of four. The indexes used below depend on this order.
        pollfd fds[4] = {{tcpListener, POLLIN, 0}, {udpUnicast, POLLIN, 0}, {udpIo, POLLIN, 0}, {udpBroadcast, POLLIN, 0}};
        const nfds_t count = udpBroadcast >= 0 ? 4 : 3;
        ::poll(fds, count, 2);
        if (fds[0].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(tcpListener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // A thread per client keeps a slow explicit request from delaying the cyclic data.
                // The peer's address goes along because a Forward Open uses it as the default
                // target.
                clients.emplace_back(&SimServer::serveClient, this, fd, ntohl(peer.sin_addr.s_addr));
            }
        }
        for (int i : {1, 3}) {
            if (static_cast<nfds_t>(i) >= count || !(fds[i].revents & POLLIN)) {
                continue;
            }
            Bytes buffer(1500);
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const ssize_t got = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&peer), &length);
            // Anything shorter than the 24-byte header or with another command is dropped without
            // an answer.
            if (got >= 24 && (buffer[0] | (buffer[1] << 8)) == eip::kCmdListIdentity) {
                Reader header{buffer};
                // Skips command, length, session and status (2 + 2 + 4 + 4 bytes) to reach the
                // sender context.
                header.at = 12;
                const std::uint64_t context = header.u32() | (static_cast<std::uint64_t>(header.u32()) << 32);
                // Replies always leave from the unicast socket, so they carry our own address.
                sendUdp(udpUnicast, ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port),
                        encapsulate(eip::kCmdListIdentity, 0, 0, context, listIdentityReply()));
            }
        }
        if (fds[2].revents & POLLIN) {
            Bytes buffer(1500);
            const ssize_t got = ::recv(udpIo, buffer.data(), buffer.size(), 0);
            if (got > 0) {
                buffer.resize(static_cast<std::size_t>(got));
                Reader reader{buffer};
                const auto items = readItems(reader);
                const auto* address = itemOf(items, eip::kItemSequencedAddress);
                const auto* data = itemOf(items, eip::kItemConnectedData);
                // Client threads can replace or drop the connection at any moment, so it is
                // checked and used under one lock.
                std::lock_guard lock(connectionMutex);
                // Only a well-formed datagram with the id of the current connection counts. One
                // meant for an earlier connection neither changes outputs nor feeds the watchdog.
                if (!reader.bad && address && data && connection && address->size() >= 4 &&
                    Reader{*address}.u32() == connection->o2tId) {
                    connection->lastReceive = Clock::now();
                    Reader dataReader{*data};
                    dataReader.u16();  // sequence count
                    const auto runIdle = dataReader.u32();
                    const auto output = dataReader.bytes(dataReader.left());
                    // Bit 0 of the header means run. An idle scanner still keeps the connection
                    // alive, since lastReceive is already updated, but its output data isn't
                    // applied.
                    if (!dataReader.bad && (runIdle & 1)) {
                        master.applyOutputAssembly(output);
                    }
                }
            }
        }
        serviceIo();
    }
    // Each client thread sees `stopping` by itself, so the joins end soon after the loop does.
    for (auto& client : clients) {
        client.join();
    }
}

// One step of the cyclic side: drops the connection when the scanner has been silent for longer
// than the watchdog, otherwise sends the input assembly if it is due. Called from the poll loop
// only, and sends at most one datagram per call.
void SimServer::serviceIo() {
    std::lock_guard lock(connectionMutex);
    if (!connection) {
        return;
    }
    const auto now = Clock::now();
    if (now - connection->lastReceive > connection->watchdog) {
        std::printf("eip-master-sim: I/O connection timed out\n");
        std::fflush(stdout);
        connection.reset();
        return;
    }
    if (now < connection->nextSend) {
        return;
    }
    // Counting on from the planned time keeps the average rate. With an interval of 10 ms, a send
    // planned for 100 and made at 101 is followed by one at 110, not 111. If the loop comes as
    // late as 125, 110 has passed too, and the plan restarts at 135 instead of sending a burst to
    // catch up.
    connection->nextSend += connection->t2oRpi;
    if (connection->nextSend < now) {
        connection->nextSend = now + connection->t2oRpi;
    }
    Writer address;
    address.u32(connection->t2oId).u32(++connection->encapsulationSequence);
    Writer data;
    data.u16(++connection->sequence).raw(master.inputAssembly());
    sendUdp(udpIo, connection->targetAddress, connection->targetPort,
            writeItems({{eip::kItemSequencedAddress, address.data}, {eip::kItemConnectedData, data.data}}));
}

// Handles one client's messages in order until it closes, unregisters or the server stops. The
// session belongs to this TCP connection; 0 means none is registered. The I/O connection isn't
// touched when the thread ends: it lives on until a Forward Close, a new Forward Open or its
// watchdog.
void SimServer::serveClient(int fd, std::uint32_t peer) {
    std::uint32_t session = 0;
    while (!stopping) {
        Bytes header;
        if (!readFully(fd, header, 24, stopping)) {
            break;
        }
        Reader reader{header};
        const auto command = reader.u16();
        const auto length = reader.u16();
        const auto sessionHandle = reader.u32();
        reader.u32();
        const std::uint64_t context = reader.u32() | (static_cast<std::uint64_t>(reader.u32()) << 32);
        Bytes payload;
        // The payload is read in full even for a command that will be refused, so that the next
        // header starts at the right byte.
        if (!readFully(fd, payload, length, stopping)) {
            break;
        }
        bool close = false;
        const auto reply = handleEncapsulation(command, session, sessionHandle, payload, peer, context, close);
        // An empty reply stands for a command that has no answer, such as NOP or Unregister
        // Session.
        if (!reply.empty()) {
            [[maybe_unused]] auto sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        if (close) {
            break;
        }
    }
    ::close(fd);
}

// The command is dispatched first, as an adapter stack does: an unknown
// command is refused as such, and only the commands that need a session look
// at the handle.
Bytes SimServer::handleEncapsulation(std::uint16_t command, std::uint32_t& session, std::uint32_t sessionHandle,
                                     const Bytes& payload, std::uint32_t peer, std::uint64_t context, bool& close) {
    // Without the test against 0, a client that never registered could pass with handle 0.
    const bool sessionValid = session != 0 && sessionHandle == session;
    switch (command) {
        case eip::kCmdRegisterSession: {
            Reader reader{payload};
            const auto version = reader.u16();
            const auto options = reader.u16();
            // The payload has to be exactly the version and the options, two bytes each. Refusals
            // carry session 0 and send the payload back.
            if (reader.bad || payload.size() != 4) {
                return encapsulate(command, 0, eip::kEncapInvalidLength, context, payload);
            }
            if (version != 1 || options != 0) {
                return encapsulate(command, 0, eip::kEncapUnsupportedProtocol, context, payload);
            }
            // The counter is atomic because several client threads may register at once; the first
            // handle is 0x1000.
            session = nextSession++;
            return encapsulate(command, session, 0, context, payload);
        }
        case eip::kCmdUnregisterSession:
            // An unregister with a wrong handle is ignored and leaves the TCP connection open.
            close = sessionValid;
            return {};
        case eip::kCmdNop:
            return {};
        case eip::kCmdListIdentity:
            return encapsulate(command, 0, 0, context, listIdentityReply());
        case eip::kCmdListServices:
            return encapsulate(command, sessionHandle, 0, context, listServicesReply());
        case eip::kCmdListInterfaces:
            return encapsulate(command, sessionHandle, 0, context, writeItems({}));
        case eip::kCmdSendRRData:
        case eip::kCmdSendUnitData:
            if (!sessionValid) {
                return encapsulate(command, sessionHandle, eip::kEncapInvalidSession, context, {});
            }
            break;
        default:
            return encapsulate(command, sessionHandle, eip::kEncapInvalidCommand, context, {});
    }
    switch (command) {
        case eip::kCmdSendRRData: {
            Reader reader{payload};
            // The interface handle and the timeout come before the items and aren't used.
            reader.u32();
            reader.u16();
            const auto items = readItems(reader);
            const auto* request = itemOf(items, eip::kItemUnconnectedData);
            if (reader.bad || !request) {
                return encapsulate(command, session, eip::kEncapInvalidLength, context, {});
            }
            Items replyItems;
            const auto reply = handleRequest(*request, peer, items, replyItems);
            // The null address and the CIP reply come first; extra items, such as the socket
            // address of a Forward Open, follow them.
            Items out{{eip::kItemNullAddress, {}}, {eip::kItemUnconnectedData, reply}};
            out.insert(out.end(), replyItems.begin(), replyItems.end());
            Writer writer;
            writer.u32(0).u16(0).raw(writeItems(out));
            return encapsulate(command, session, 0, context, writer.data);
        }
        default:
            // Connected data travels over UDP only; on TCP there is nothing to send it to.
            return encapsulate(command, session, eip::kEncapInvalidCommand, context, {});
    }
}

// Splits a CIP request into service, path and data and picks the object by class and instance.
// `items` are those that came with the request and `replyItems` takes those to send beside the
// reply; both serve Forward Open only. Errors of the request itself become CIP statuses, so the
// encapsulation reply still reports success.
Bytes SimServer::handleRequest(const Bytes& request, std::uint32_t peer, const Items& items, Items& replyItems) {
    Reader reader{request};
    const auto service = reader.u8();
    const auto words = reader.u8();
    const auto pathBytes = reader.bytes(2u * words);
    const auto data = reader.bytes(reader.left());
    if (reader.bad) {
        return replyOf(service, eip::kStatusNotEnoughData);
    }
    const auto path = parsePath(pathBytes);
    if (path.bad || !path.classId) {
        return replyOf(service, eip::kStatusPathSegmentError);
    }
    const auto classId = *path.classId;
    // A path without an instance is treated as instance 0.
    const auto instance = path.instance.value_or(0);
    if (classId == eip::kClassIdentity && instance == 1) {
        if (service == eip::kServiceGetAttributesAll) {
            return replyOf(service, 0, master.identityAttributes());
        }
        if (service == eip::kServiceGetAttributeSingle) {
            // An empty value means there is no such attribute, and so does a path without one,
            // which asks for attribute 0.
            const auto value = master.identityAttribute(path.attribute.value_or(0));
            return value.empty() ? replyOf(service, eip::kStatusAttributeNotSupported) : replyOf(service, 0, value);
        }
        return replyOf(service, eip::kStatusServiceNotSupported);
    }
    if (classId == eip::kClassIoLinkPort) {
        if (service != eip::kServiceIsdu) {
            return replyOf(service, eip::kStatusServiceNotSupported);
        }
        // Instances count from 1 and ports from 0. Instance 0 has to be stopped here, because the
        // unsigned subtraction below would wrap to a huge port number.
        if (instance == 0) {
            return replyOf(service, eip::kStatusObjectDoesNotExist);
        }
        const auto answer = master.isdu(instance - 1, path.attribute.value_or(0), data);
        return replyOf(service, answer.generalStatus, answer.data);
    }
    if (classId == eip::kClassConnectionManager && instance == 1) {
        if (service == eip::kServiceForwardOpen) {
            const auto reply = forwardOpen(data, peer, items);
            // A scanner sends its output data to the standard port unless told otherwise. When
            // another port is in use, a successful reply (status 0 at offset 2) therefore carries
            // an item with the real address and port.
            if (options.ioPort != eip::kImplicitUdpPort && reply.size() > 2 && reply[2] == 0) {
                Writer address;
                address.be16(AF_INET).be16(options.ioPort).be32(ownAddress).u32(0).u32(0);
                replyItems.emplace_back(eip::kItemSockaddrOtoT, address.data);
            }
            return reply;
        }
        if (service == eip::kServiceForwardClose) {
            return forwardClose(data);
        }
        return replyOf(service, eip::kStatusServiceNotSupported);
    }
    return replyOf(service, eip::kStatusPathDestinationUnknown);
}

// Checks a request for the I/O connection and, if all fits, installs it and returns both ids. The
// fields are read in wire order, so even the unused ones have to be consumed. The running
// connection is replaced only after the last check; a refused request leaves it as it is.
Bytes SimServer::forwardOpen(const Bytes& data, std::uint32_t peer, const Items& items) {
    Reader reader{data};
    reader.u8();
    reader.u8();
    reader.u32();  // the target chooses the O->T id
    const auto t2oId = reader.u32();
    const auto serial = reader.u16();
    const auto vendor = reader.u16();
    const auto originatorSerial = reader.u32();
    const auto multiplier = reader.u8();
    reader.bytes(3);
    const auto o2tRpi = reader.u32();
    const auto o2tParameters = reader.u16();
    const auto t2oRpi = reader.u32();
    const auto t2oParameters = reader.u16();
    const auto transport = reader.u8();
    const auto pathWords = reader.u8();
    const auto pathBytes = reader.bytes(2u * pathWords);
    // Refuses with an extended status that tells the scanner what didn't fit, and repeats its
    // three identifying numbers so that it can match the answer to its request.
    const auto refuse = [&](std::uint16_t extended) {
        Writer writer;
        writer.u16(serial).u16(vendor).u32(originatorSerial).u8(0).u8(0);
        return replyOf(eip::kServiceForwardOpen, eip::kStatusConnectionFailure, writer.data, extended);
    };
    if (reader.bad) {
        return replyOf(eip::kServiceForwardOpen, eip::kStatusNotEnoughData);
    }
    if (options.refuseForwardOpen) {
        return refuse(eip::kExtConnectionInUse);
    }
    const auto ports = master.portCount();
    // Sizes on the wire: the assembly plus the sequence count, and on O->T the run/idle header.
    if ((o2tParameters & 0x01FF) != master.outputSize() + 6) {
        return refuse(eip::kExtInvalidOtoTSize);
    }
    if ((t2oParameters & 0x01FF) != master.inputSize() + 2) {
        return refuse(eip::kExtInvalidTtoOSize);
    }
    const auto path = parsePath(pathBytes);
    // A missing class or instance compares unequal to the expected value, so it is refused as
    // well. The connection points must be exactly two, output before input.
    const bool pathOk = !path.bad && path.classId == eip::kClassAssembly && path.instance == eip::kConfigurationInstance &&
                        path.connectionPoints == std::vector<unsigned>{eip::kOutputConnectionPoint, eip::kInputConnectionPoint};
    if (!pathOk || transport != 0x01 || o2tRpi == 0 || t2oRpi == 0) {
        return refuse(0x0315);  // invalid segment in the connection path
    }
    // The configuration data has to hold two bytes plus one block for each port. Only its size is
    // checked here.
    if (path.simpleData.size() != 2 + eip::kConfigurationBlockSize * ports) {
        return refuse(eip::kExtInvalidConfiguration);
    }
    auto created = std::make_unique<Connection>();
    created->o2tId = randomId();
    created->t2oId = t2oId;
    created->serial = serial;
    created->vendor = vendor;
    created->originatorSerial = originatorSerial;
    created->targetAddress = peer;
    created->targetPort = eip::kImplicitUdpPort;
    // The scanner may name another destination for the input data: port in bytes 2-3, address in
    // bytes 4-7, both big-endian, so 08 AE is port 2222. Address 0 keeps the address of the TCP
    // peer.
    if (const auto* item = itemOf(items, eip::kItemSockaddrTtoO); item && item->size() >= 8) {
        created->targetPort = static_cast<std::uint16_t>(((*item)[2] << 8) | (*item)[3]);
        const std::uint32_t address = (static_cast<std::uint32_t>((*item)[4]) << 24) | ((*item)[5] << 16) |
                                      ((*item)[6] << 8) | (*item)[7];
        if (address != 0) {
            created->targetAddress = address;
        }
    }
    created->t2oRpi = std::chrono::microseconds(t2oRpi);
    // The timeout is the output interval times 4, 8, 16 and so on up to 512. An interval of 10000
    // µs with multiplier 2 gives 16 x 10 ms = 160 ms. Larger multipliers count as 7.
    created->watchdog = std::chrono::microseconds(o2tRpi) * (4u << std::min<unsigned>(multiplier, 7));
    // The watchdog runs from the opening, so a scanner that sends nothing at all times out too.
    // With nextSend at the same moment, the first input data leaves on the next round of the poll
    // loop.
    created->lastReceive = Clock::now();
    created->nextSend = created->lastReceive;
    Writer writer;
    writer.u32(created->o2tId).u32(t2oId).u16(serial).u16(vendor).u32(originatorSerial).u32(o2tRpi).u32(t2oRpi).u8(0).u8(0);
    std::lock_guard lock(connectionMutex);
    connection = std::move(created);  // a new scanner takes the master over
    std::printf("eip-master-sim: I/O connection opened\n");
    std::fflush(stdout);
    return replyOf(eip::kServiceForwardOpen, 0, writer.data);
}

// Closes the connection if serial, vendor and originator serial all match the current one. A late
// close from a scanner that has been replaced therefore fails with "connection not found" and
// leaves its successor running.
Bytes SimServer::forwardClose(const Bytes& data) {
    Reader reader{data};
    reader.u8();
    reader.u8();
    const auto serial = reader.u16();
    const auto vendor = reader.u16();
    const auto originatorSerial = reader.u32();
    Writer writer;
    writer.u16(serial).u16(vendor).u32(originatorSerial);
    // Taken before the comparison and held through the reset, because the poll loop may time the
    // connection out at the same moment.
    std::lock_guard lock(connectionMutex);
    if (reader.bad || !connection || connection->serial != serial || connection->vendor != vendor ||
        connection->originatorSerial != originatorSerial) {
        writer.u8(0).u8(0);
        return replyOf(eip::kServiceForwardClose, eip::kStatusConnectionFailure, writer.data, eip::kExtConnectionNotFound);
    }
    connection.reset();
    std::printf("eip-master-sim: I/O connection closed\n");
    std::fflush(stdout);
    return replyOf(eip::kServiceForwardClose, 0, writer.u8(0).u8(0).data);
}

}  // namespace veltra::sim::eipmaster
