/*
 * Exercises the connection search against real loopback sockets: two listeners with one client
 * each show that the option reaches the named server's connection and leaves the other unchanged,
 * and unusable addresses are told apart from servers without a connection.
 */
#include "common/net/TcpNoDelay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// A loopback listener on a free port, and a client connected to it.
struct Listener {
    int fd = -1;
    // Stays 0 unless bind, listen and getsockname all succeed, which the test asserts before
    // connecting.
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Binding with port 0 lets the kernel choose a free port, and getsockname then reads back
        // which one it was.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~Listener() { ::close(fd); }
    // No accept is needed: the kernel completes the handshake for connections waiting in the
    // listen backlog. The caller owns the returned descriptor and closes it.
    int connectClient() const {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return client;
    }
};

TEST(TcpNoDelay, ReachesOnlyTheConnectionsToTheGivenServer) {
    Listener broker;
    Listener other;
    ASSERT_NE(broker.port, 0);
    ASSERT_NE(other.port, 0);
    const int toBroker = broker.connectClient();
    const int toOther = other.connectClient();
    // Shows that the option starts out off, so finding it on later is the work of the call under
    // test.
    ASSERT_FALSE(netutil::noDelayIsSet(toBroker));
    EXPECT_EQ(netutil::connectionsTo("tcp://127.0.0.1:" + std::to_string(broker.port)), std::vector<int>{toBroker});

    EXPECT_EQ(netutil::setNoDelayOnConnectionsTo("tcp://127.0.0.1:" + std::to_string(broker.port)), 1);
    EXPECT_TRUE(netutil::noDelayIsSet(toBroker));
    EXPECT_FALSE(netutil::noDelayIsSet(toOther));
    // The listening socket and the other connection are left alone.
    EXPECT_FALSE(netutil::noDelayIsSet(broker.fd));

    // A host name goes through the resolver, and it is enough that one of its addresses equals the
    // client's peer, 127.0.0.1.
    EXPECT_EQ(netutil::setNoDelayOnConnectionsTo("mqtt://localhost:" + std::to_string(other.port)), 1);
    EXPECT_TRUE(netutil::noDelayIsSet(toOther));
    ::close(toBroker);
    ::close(toOther);
}

TEST(TcpNoDelay, AddressesThatDoNotParseOrResolveAreRefused) {
    // The first two leave no host, the third never closes its bracket and the last has a colon
    // with no port after it.
    for (const char* uri : {"", "tcp://", "tcp://[::1", "tcp://127.0.0.1:"}) {
        EXPECT_EQ(netutil::setNoDelayOnConnectionsTo(uri), -1) << uri;
    }
    // Nothing connected there: found none.
    EXPECT_EQ(netutil::setNoDelayOnConnectionsTo("tcp://127.0.0.1:1"), 0);
}

}  // namespace
