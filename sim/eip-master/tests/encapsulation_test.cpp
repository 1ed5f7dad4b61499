// The simulated master answers encapsulation requests as an adapter stack does,
// so that what a client test sees of it holds for a device as well.
#include "common/eip/EipConstants.h"
#include "linkvane/core/eip/tests/SimMasterProcess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace eip = veltra::qevo::eip;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Reply {
    // The defaults are what a caller gets when an exchange breaks off before a whole header has
    // arrived. Session 0 also occurs in a genuine refusal, so status is the field that tells the
    // two apart.
    std::uint16_t command = 0;
    std::uint32_t session = 0;
    // All bits set, so that an exchange without an answer does not read as status 0, success.
    std::uint32_t status = 0xFFFFFFFF;
    Bytes payload;
};

// Reads count bytes from at, lowest byte first: 34 12 gives 0x34 | 0x12 << 8 = 0x1234. count is at
// most 4, the width of the result. A range past the end throws from at(), which fails the test
// instead of reading stray memory.
std::uint32_t little(const Bytes& bytes, std::size_t at, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value |= static_cast<std::uint32_t>(bytes.at(at + i)) << (8 * i);
    }
    return value;
}

// One TCP connection that carries one request at a time and blocks for its reply. It keeps no
// session number: the caller passes one to each exchange, which lets a test send a wrong one.
class EncapsulationClient {
public:
    explicit EncapsulationClient(const std::string& address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(eip::kExplicitTcpPort);
        ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
        // The outcome is only stored, since gtest's ASSERT macros cannot be used in a constructor;
        // the fixture checks it.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
        const timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~EncapsulationClient() { ::close(fd_); }
    bool connected() const { return connected_; }

    // Sends the 24-byte header (2+2+4+4+8+4) and the payload, then reads one reply. If sending
    // fails or the reply header is incomplete, the default Reply comes back.
    Reply exchange(std::uint16_t command, std::uint32_t session, const Bytes& payload = {}) {
        Bytes packet;
        // Appends the low count bytes of value, lowest first, the reverse of little(): 0x1234 in 2
        // bytes becomes 34 12.
        const auto put = [&packet](std::uint32_t value, int count) {
            for (int i = 0; i < count; ++i) {
                packet.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
            }
        };
        put(command, 2);
        put(static_cast<std::uint32_t>(payload.size()), 2);
        put(session, 4);
        put(0, 4);
        put(0x12345678, 4);  // sender context, echoed
        put(0x9abcdef0, 4);
        put(0, 4);
        packet.insert(packet.end(), payload.begin(), payload.end());
        Reply reply;
        // MSG_NOSIGNAL turns a connection closed by the peer into an error here; otherwise SIGPIPE
        // would end the whole test program.
        if (::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) {
            return reply;
        }
        Bytes header = receive(24);
        if (header.size() != 24) {
            return reply;
        }
        reply.command = static_cast<std::uint16_t>(little(header, 0, 2));
        reply.session = little(header, 4, 4);
        reply.status = little(header, 8, 4);
        EXPECT_EQ(little(header, 12, 4), 0x12345678u);
        // The length field of the reply says how much follows. With 0 nothing is read, so an
        // answer without payload does not wait for the timeout.
        reply.payload = receive(little(header, 2, 2));
        return reply;
    }

private:
    // TCP may deliver a reply in pieces, so this loops until count bytes are there.
    Bytes receive(std::size_t count) {
        Bytes bytes(count);
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(fd_, bytes.data() + got, count - got, 0);
            // 0 means the peer closed, -1 an error or the five-second limit. The buffer is cut to
            // what arrived, so its size shows the caller that the read fell short.
            if (n <= 0) {
                bytes.resize(got);
                return bytes;
            }
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    }

    int fd_ = -1;
    bool connected_ = false;
};

class EipMasterSimEncapsulation : public ::testing::Test {
protected:
    // The simulator must be started before the client connects. A failed ASSERT here keeps the
    // test body from running, so the tests may use connection unchecked.
    void SetUp() override {
        ASSERT_TRUE(sim.start());
        connection = std::make_unique<EncapsulationClient>(sim.address);
        ASSERT_TRUE(connection->connected());
    }

    // Declared before connection and so destroyed after it: the client closes its socket first.
    eiptest::SimMasterProcess sim{eiptest::uniqueLoopbackAddress()};
    std::unique_ptr<EncapsulationClient> connection;
};

TEST_F(EipMasterSimEncapsulation, RegisterSessionRefusesOtherProtocolVersionsAndOptions) {
    struct Case {
        Bytes payload;
        std::uint32_t status;
    };
    const Case cases[] = {
        {{2, 0, 0, 0}, eip::kEncapUnsupportedProtocol},  // protocol version 2
        {{1, 0, 1, 0}, eip::kEncapUnsupportedProtocol},  // options other than 0
        {{1, 0}, eip::kEncapInvalidLength},
    };
    // All cases share one connection, so a refusal must also leave it open: after a close the next
    // exchange would return the default status and fail.
    for (const auto& c : cases) {
        const auto reply = connection->exchange(eip::kCmdRegisterSession, 0, c.payload);
        EXPECT_EQ(reply.command, eip::kCmdRegisterSession);
        EXPECT_EQ(reply.status, c.status) << "payload of " << c.payload.size() << " bytes, byte 0 = " << int(c.payload[0]);
        EXPECT_EQ(reply.session, 0u) << "no session is registered";
    }
    const auto accepted = connection->exchange(eip::kCmdRegisterSession, 0, {1, 0, 0, 0});
    EXPECT_EQ(accepted.status, eip::kEncapSuccess);
    EXPECT_NE(accepted.session, 0u);
}

TEST_F(EipMasterSimEncapsulation, CommandIsDispatchedBeforeTheSessionIsChecked) {
    // Without any session: an unknown command is unknown, not a session fault.
    EXPECT_EQ(connection->exchange(0x00AA, 0).status, eip::kEncapInvalidCommand);
    EXPECT_EQ(connection->exchange(0x00AA, 0x4711).status, eip::kEncapInvalidCommand);
    // A known command gets as far as the session check, and 0x4711 was never registered.
    EXPECT_EQ(connection->exchange(eip::kCmdSendRRData, 0x4711, Bytes(16, 0)).status, eip::kEncapInvalidSession);

    const auto services = connection->exchange(eip::kCmdListServices, 0);
    EXPECT_EQ(services.status, eip::kEncapSuccess);
    // Item count (2), item type and length (4), item body (20): 26 bytes. It is an ASSERT because
    // the reads below depend on it.
    ASSERT_GE(services.payload.size(), 2u + 4u + 20u);
    EXPECT_EQ(little(services.payload, 0, 2), 1u) << "one item";
    EXPECT_EQ(little(services.payload, 2, 2), eip::kItemListServices);
    EXPECT_EQ(little(services.payload, 4, 2), 20u);
    // The body starts at 6 with a 2-byte version, so the flags are at 8 and the name at 10. The
    // mask leaves other flags free to be set.
    EXPECT_EQ(little(services.payload, 8, 2) & 0x0020u, 0x0020u) << "CIP over TCP";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(services.payload.data() + 10)), "Communications");

    // With a session the same holds, and explicit messages still need it.
    const auto registered = connection->exchange(eip::kCmdRegisterSession, 0, {1, 0, 0, 0});
    ASSERT_EQ(registered.status, eip::kEncapSuccess);
    EXPECT_EQ(connection->exchange(0x00AA, registered.session).status, eip::kEncapInvalidCommand);
    EXPECT_EQ(connection->exchange(eip::kCmdListServices, registered.session).status, eip::kEncapSuccess);
    // One more than the registered number: having a session on the connection is not enough, the
    // request must name that one.
    EXPECT_EQ(connection->exchange(eip::kCmdSendRRData, registered.session + 1, Bytes(16, 0)).status,
              eip::kEncapInvalidSession);
}

}  // namespace
