/*
 * Frames messages on a stream socket and runs the request-and-reply exchange on top of that. A
 * sender puts header and payload into one buffer and pushes it out whole; a receiver reads the
 * five header bytes first to learn how much payload follows. Failures come back as false or -1
 * with the reason in errno, and an open descriptor stays the caller's to close.
 */
#include "common/coprocessor/SimWire.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace hw::simwire {
namespace {

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which would end the process by default.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // An orderly close by the peer sets no errno, so one is supplied for the caller.
        if (n == 0) errno = ECONNRESET;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool sendMessage(int fd, const Message& message) {
    const auto size = static_cast<std::uint32_t>(message.payload.size());
    if (size > kMaxPayload) {
        errno = EMSGSIZE;
        return false;
    }
    std::vector<std::uint8_t> buffer(5 + size);
    buffer[0] = static_cast<std::uint8_t>(message.type);
    buffer[1] = static_cast<std::uint8_t>(size >> 24);
    buffer[2] = static_cast<std::uint8_t>(size >> 16);
    buffer[3] = static_cast<std::uint8_t>(size >> 8);
    buffer[4] = static_cast<std::uint8_t>(size);
    if (size) std::memcpy(buffer.data() + 5, message.payload.data(), size);
    return writeAll(fd, buffer.data(), buffer.size());
}

bool receiveMessage(int fd, Message& message) {
    std::uint8_t header[5];
    if (!readAll(fd, header, sizeof header)) return false;
    // A payload of 300 bytes is announced as 0, 0, 1, 44: 1 * 256 + 44.
    const std::uint32_t size = std::uint32_t{header[1]} << 24 | std::uint32_t{header[2]} << 16 |
                               std::uint32_t{header[3]} << 8 | header[4];
    // Checked before the resize, so that a corrupt header cannot demand a buffer of up to 4 GiB.
    if (size > kMaxPayload) {
        errno = EMSGSIZE;
        return false;
    }
    message.type = static_cast<MessageType>(header[0]);
    message.payload.resize(size);
    return size == 0 || readAll(fd, message.payload.data(), size);
}

int connectUnixSocket(const std::string& path) {
    sockaddr_un address{};
    // Equality is refused too, since the copy below needs one more byte for the terminating null.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close() may change errno, so the reason connect() failed is kept across it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool roundTrip(int fd, const Message& request, Message& reply) {
    if (!sendMessage(fd, request) || !receiveMessage(fd, reply)) return false;
    if (reply.type != request.type) {
        errno = EPROTO;
        return false;
    }
    return true;
}

}  // namespace hw::simwire
