/*
 * Finds this process's own TCP connections to a server by comparing addresses, and switches
 * TCP_NODELAY on for them. The server address is split into host and port and resolved; then the
 * descriptors listed in /proc/self/fd are narrowed to stream sockets whose peer equals one of the
 * resolved addresses. Both public lookups share that search and differ in how they report an
 * address that cannot be used. Descriptors are only borrowed here: the sockets stay open and
 * belong to whoever created them.
 */
#include "common/net/TcpNoDelay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace netutil {

namespace {

struct HostPort {
    std::string host;
    // Stays in force when the address has no port part; the parser overwrites it only after
    // finding a colon that introduces one.
    std::string port = "1883";
};

bool parseServerUri(const std::string& uri, HostPort& out) {
    std::string rest = uri;
    if (const auto scheme = rest.find("://"); scheme != std::string::npos) {
        rest = rest.substr(scheme + 3);
    }
    if (const auto path = rest.find('/'); path != std::string::npos) {
        rest = rest.substr(0, path);
    }
    if (!rest.empty() && rest.front() == '[') {  // [v6]:port
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            return false;
        }
        // The brackets are dropped because getaddrinfo takes the bare IPv6 address. For
        // "[::1]:1884" the bracket closes at index 4, so the host is "::1" and the port starts at
        // index 6.
        out.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                return false;
            }
            out.port = rest.substr(close + 2);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        out.host = rest.substr(0, colon);
        out.port = rest.substr(colon + 1);
    } else {
        out.host = rest;
    }
    // An address ending in a colon has replaced the default port with an empty one, so it is
    // refused here rather than falling back to 1883.
    return !out.host.empty() && !out.port.empty();
}

// Compares family, port and address only. Both sides hold the port and address in network byte
// order, so no conversion is needed; any family other than IPv4 and IPv6 never matches.
bool sameEndpoint(const sockaddr_storage& peer, const addrinfo& server) {
    if (peer.ss_family != server.ai_family) {
        return false;
    }
    if (peer.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
        const auto& b = *reinterpret_cast<const sockaddr_in*>(server.ai_addr);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
        const auto& b = *reinterpret_cast<const sockaddr_in6*>(server.ai_addr);
        return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    return false;
}

// The process's open descriptors, read before any is looked at.
std::vector<int> openDescriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    // The listing includes the descriptor that reads the directory. It is closed before the
    // function returns, so it must not be handed out.
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // The entries "." and ".." contain no digits, so strtol stops at their first character and
        // they are skipped.
        if (end != entry->d_name && *end == '\0' && fd != own) {
            fds.push_back(static_cast<int>(fd));
        }
    }
    ::closedir(dir);
    return fds;
}

}  // namespace

namespace {

// The connections to `serverUri`, or nothing when it does not parse or resolve.
std::optional<std::vector<int>> findConnections(const std::string& serverUri) {
    HostPort server;
    if (!parseServerUri(serverUri, server)) {
        return std::nullopt;
    }
    addrinfo hints{};
    // Without a socket type getaddrinfo would repeat each address for other types. The family is
    // left open, so IPv4 and IPv6 addresses are both candidates.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* resolved = nullptr;
    if (::getaddrinfo(server.host.c_str(), server.port.c_str(), &hints, &resolved) != 0) {
        return std::nullopt;
    }
    std::vector<int> found;
    for (const int fd : openDescriptors()) {
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
            continue;  // not a socket, or not a stream one
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            continue;  // listening, unconnected or a socket pair
        }
        for (const addrinfo* candidate = resolved; candidate != nullptr; candidate = candidate->ai_next) {
            if (sameEndpoint(peer, *candidate)) {
                found.push_back(fd);
                // One match is enough; going on could list the same descriptor twice if the
                // resolver returned an address twice.
                break;
            }
        }
    }
    ::freeaddrinfo(resolved);
    return found;
}

}  // namespace

std::vector<int> connectionsTo(const std::string& serverUri) {
    return findConnections(serverUri).value_or(std::vector<int>{});
}

int setNoDelayOnConnectionsTo(const std::string& serverUri) {
    const auto connections = findConnections(serverUri);
    // Keeps an unusable address (-1) apart from a usable one with no connection, which gives 0.
    if (!connections) {
        return -1;
    }
    int set = 0;
    for (const int fd : *connections) {
        const int on = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) {
            ++set;
        }
    }
    return set;
}

bool noDelayIsSet(int fd) {
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

}  // namespace netutil
