#pragma once

#include "linkvane/core/eip/EipCodec.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace veltra::qevo::eip {

// An IPv4 address in host byte order from dotted decimal; throws
// std::system_error (EINVAL) for anything else.
std::uint32_t parseIpv4(const std::string& text);
std::string formatIpv4(std::uint32_t address);

// A registered EtherNet/IP session over TCP. Network failures (refused, reset,
// unreachable, no answer within the time-out) throw std::system_error; replies
// that make no sense throw ProtocolError. One request is on the wire at a
// time; callers serialise their use. A reply is taken only when it carries the
// request's sender context; after a time-out the late reply (or the rest of a
// reply cut off mid-way) may still come, so the next request goes out on a
// newly connected and registered session.
class EipSession {
public:
    EipSession(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout);
    ~EipSession();
    EipSession(const EipSession&) = delete;
    EipSession& operator=(const EipSession&) = delete;

    std::uint32_t handle() const { return sessionHandle; }
    std::uint32_t peerAddress() const { return peer; }

    // Sends one unconnected message-router request and returns the reply with
    // the reply's other CPF items (for example a socket address item).
    MessageReply sendRRData(const Bytes& request, const std::vector<CpfItem>& extraItems = {},
                            std::vector<CpfItem>* replyItems = nullptr);

private:
    void open();
    void close();
    Bytes exchange(const Bytes& packet, std::uint16_t expectedCommand, std::uint64_t context);
    void sendAll(const Bytes& packet);
    void receiveExactly(std::uint8_t* into, std::size_t count);

    int fd = -1;
    const std::string address;
    const std::uint16_t port;
    std::uint32_t peer = 0;
    bool reopen = false;
    std::chrono::milliseconds timeout;
    std::uint32_t sessionHandle = 0;
    std::uint64_t nextContext = 1;
};

}  // namespace veltra::qevo::eip
