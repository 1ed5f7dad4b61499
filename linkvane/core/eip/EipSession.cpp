/*
 * Carries explicit EtherNet/IP requests over one TCP connection with a registered session. The
 * constructor connects and registers, so an object that exists has completed registration once.
 * Each request is wrapped with the session handle and a fresh context number, sent whole, and
 * answered by the first message that matches both command and context. The socket is non-blocking,
 * and each wait goes through a poll with the session's time-out. A time-out marks the session for
 * reopening, which happens at the start of the next request.
 */
#include "linkvane/core/eip/EipSession.h"

#include "common/eip/EipConstants.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace veltra::qevo::eip {

namespace {

// Takes the error number as an argument because some callers report a condition for which errno
// was not set.
[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Waits for the socket to become ready; throws ETIMEDOUT when it does not in time.
void waitFor(int fd, short events, std::chrono::milliseconds timeout, const char* what) {
    // The deadline is fixed once, so repeated interruptions by signals shorten the remaining wait
    // instead of restarting it.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throwErrno(ETIMEDOUT, what);
        }
        pollfd pfd{fd, events, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        // Poll also reports a socket in error or hang-up as ready; the caller's next socket call
        // then brings out the actual error.
        if (ready > 0) {
            return;
        }
        if (ready < 0 && errno != EINTR) {
            throwErrno(errno, what);
        }
    }
}

}  // namespace

std::uint32_t parseIpv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        throwErrno(EINVAL, "not an IPv4 address: " + text);
    }
    return ntohl(address.s_addr);
}

std::string formatIpv4(std::uint32_t address) {
    in_addr raw{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
}

// The address is parsed before open() runs, so a bad one throws before a socket exists. If open()
// throws here, the destructor does not run, which is why open() closes its own descriptor on
// failure.
EipSession::EipSession(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout)
    : address(address), port(port), peer(parseIpv4(address)), timeout(timeout) {
    open();
}

EipSession::~EipSession() { close(); }

void EipSession::open() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throwErrno(errno, "socket");
    }
    try {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(peer);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            if (errno != EINPROGRESS) {
                throwErrno(errno, fmt::format("connect to {}:{}", address, port));
            }
            // A writable socket only means that the connection attempt has ended; SO_ERROR tells
            // whether it succeeded.
            waitFor(fd, POLLOUT, timeout, "connect");
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                throwErrno(error, fmt::format("connect to {}:{}", address, port));
            }
        }
        // Registration uses context 0, while requests count from 1, so their replies cannot be
        // confused. exchange() stores the session handle from the reply.
        const auto reply = exchange(registerSessionRequest(), kCmdRegisterSession, 0);
        (void)reply;
    } catch (...) {
        ::close(fd);
        // Marks the session as closed, so that close() does nothing and the next sendRRData()
        // tries to open it again.
        fd = -1;
        throw;
    }
}

void EipSession::close() {
    if (fd < 0) {
        return;
    }
    // A zero handle means registration was not completed, so there is nothing to unregister.
    if (sessionHandle != 0) {
        // Best effort: the peer may already be gone.
        const auto packet = unregisterSessionRequest(sessionHandle);
        [[maybe_unused]] const auto sent = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(fd);
    fd = -1;
    // Cleared so that a failed reopening does not leave the old session's handle behind.
    sessionHandle = 0;
}

void EipSession::sendAll(const Bytes& packet) {
    std::size_t done = 0;
    while (done < packet.size()) {
        const ssize_t sent = ::send(fd, packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The time-out starts anew at each wait, so it limits a single stall and not the whole
            // packet; receiveExactly() works the same way.
            waitFor(fd, POLLOUT, timeout, "send");
        } else {
            throwErrno(sent < 0 ? errno : EPIPE, "send");
        }
    }
}

void EipSession::receiveExactly(std::uint8_t* into, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::recv(fd, into + done, count - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got == 0) {
            // A result of 0 is an orderly close by the peer and sets no errno; it is reported as a
            // reset because bytes were still expected.
            throwErrno(ECONNRESET, "connection closed by the master");
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitFor(fd, POLLIN, timeout, "receive");
        } else {
            throwErrno(errno, "receive");
        }
    }
}

Bytes EipSession::exchange(const Bytes& packet, std::uint16_t expectedCommand, std::uint64_t context) {
    try {
        sendAll(packet);
        while (true) {
            Bytes header(kEncapsulationHeaderSize);
            receiveExactly(header.data(), header.size());
            const auto decoded = decodeEncapsulationHeader(header);
            // The payload is read before the header is judged, so a skipped message is fully
            // consumed and the next read starts at a header.
            Bytes payload(decoded.length);
            receiveExactly(payload.data(), payload.size());
            if (decoded.command != expectedCommand) {
                continue;  // an unsolicited message (NOP or similar): not the answer we wait for
            }
            if (decoded.senderContext != context) {
                continue;  // the answer to an earlier request that was given up: never this one's
            }
            if (decoded.status != kEncapSuccess) {
                throw ProtocolError(fmt::format("encapsulation status 0x{:04X}", decoded.status));
            }
            if (expectedCommand == kCmdRegisterSession) {
                sessionHandle = decoded.sessionHandle;
            }
            return payload;
        }
    } catch (const std::system_error& error) {
        // After a time-out the stream may hold a late or half-read reply, so it is not used again.
        // The caller still gets the exception; the request is not repeated here.
        if (error.code() == std::errc::timed_out) {
            reopen = true;
        }
        throw;
    }
}

MessageReply EipSession::sendRRData(const Bytes& request, const std::vector<CpfItem>& extraItems,
                                    std::vector<CpfItem>* replyItems) {
    if (reopen || fd < 0) {
        // Cleared before reopening; if open() throws, fd stays at -1 and the next call tries
        // again.
        reopen = false;
        close();
        open();
    }
    // The field counts whole seconds and gets at least 1: 5000 ms gives 5, 400 ms gives 1.
    const auto timeoutSeconds = static_cast<std::uint16_t>(std::max<long>(1, timeout.count() / 1000));
    const auto context = nextContext++;
    // Must come after the reopening above, which replaces the session handle.
    const auto packet = encodeEncapsulation(kCmdSendRRData, sessionHandle,
                                            sendRRDataPayload(request, timeoutSeconds, extraItems), context);
    const auto items = decodeDataPayload(exchange(packet, kCmdSendRRData, context));
    const auto* data = findItem(items, kItemUnconnectedData);
    if (!data) {
        throw ProtocolError("reply without unconnected data item");
    }
    auto reply = decodeMessageReply(data->data);
    // Filled only once the reply has been decoded, so the caller's vector is untouched when an
    // exception is thrown. It receives all items, the data item included.
    if (replyItems) {
        *replyItems = items;
    }
    return reply;
}

}  // namespace veltra::qevo::eip
