/*
 * Reads the port out of a broker URI, and sets TCP_NODELAY on connections that other code opened
 * by walking the process's descriptors in /proc/self/fd, which ties it to Linux. Sockets are
 * chosen by peer port alone, not by host.
 */
#include "seriesfeed/NoDelay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

namespace seriesfeed::services {

int brokerPort(const std::string& uri) {
    const auto scheme = uri.find("://");
    const std::string rest = scheme == std::string::npos ? uri : uri.substr(scheme + 3);
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos || rest.find(']', colon) != std::string::npos) {
        return 1883;
    }
    char* end = nullptr;
    const long port = std::strtol(rest.c_str() + colon + 1, &end, 10);
    // A path may follow the port: "host:1884/x" gives 1884, but "host:18x" and "host:70000" give
    // 0.
    return (end && (*end == '\0' || *end == '/') && port > 0 && port < 65536) ? static_cast<int>(port) : 0;
}

int setNoDelayTowards(int peerPort) {
    int set = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long fd = std::strtol(name.c_str(), &end, 10);
        if (!end || *end != '\0') {
            continue;
        }
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        // Fails for listening and unconnected sockets, which have no peer.
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            continue;
        }
        // Stays -1 for other families such as Unix sockets, so they match no real port.
        int port = -1;
        if (peer.ss_family == AF_INET) {
            port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        }
        const int on = 1;
        if (port == peerPort &&
            ::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) {
            ++set;
        }
    }
    return set;
}

}  // namespace seriesfeed::services
