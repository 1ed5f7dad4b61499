// TCP_NODELAY reaches a socket the program did not open itself, found by its peer port.
#include "seriesfeed/NoDelay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace seriesfeed::services;

namespace {

// The value starts at -1, so a failed getsockopt cannot pass for either state: the tests compare
// with 0 and 1.
int noDelay(int fd) {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    return value;
}

TEST(NoDelay, SetOnTheConnectionToTheBrokersPortOnly) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind takes a free one, and getsockname below reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // This succeeds before accept is called, because the kernel completes the handshake for a
    // listening socket.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(noDelay(client), 0);

    // Of the three sockets only the client has this port as its peer; the listener and the
    // accepted socket have it as their own. Hence one.
    EXPECT_EQ(setNoDelayTowards(port), 1);
    EXPECT_EQ(noDelay(client), 1);
    // The server side's peer is the client's ephemeral port: left alone.
    EXPECT_EQ(noDelay(accepted), 0);
    ::close(accepted);
    ::close(client);
    ::close(listener);
}

TEST(NoDelay, BrokerPortFromTheUri) {
    EXPECT_EQ(brokerPort("tcp://127.0.0.1:2883"), 2883);
    EXPECT_EQ(brokerPort("tcp://localhost"), 1883);
    EXPECT_EQ(brokerPort("mqtt://[::1]:1884"), 1884);
    EXPECT_EQ(brokerPort("tcp://[::1]"), 1883);
    // An unreadable port gives 0, unlike a missing one, which gives 1883.
    EXPECT_EQ(brokerPort("tcp://host:x"), 0);
}

}  // namespace
