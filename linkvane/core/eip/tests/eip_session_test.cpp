// EipSession against a scripted peer on loopback: which reply belongs to which
// request when a peer answers late or sends a reply of an earlier request.

#include "common/eip/EipConstants.h"
#include "linkvane/core/eip/EipSession.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace veltra::qevo::eip;
using namespace std::chrono_literals;

namespace {

// Encodes a SendRRData reply whose message-router reply carries `data`.
Bytes rrReply(std::uint32_t session, std::uint64_t context, std::uint8_t data) {
    // 0x0E | 0x80 gives 0x8E, the service code with the reply bit set. The three zeros are the
    // reserved byte, a general status of success and the count of additional status words, so
    // `data` is all that is left as reply data.
    const Bytes routerReply{static_cast<std::uint8_t>(0x0E | 0x80), 0, 0, 0, data};
    ByteWriter payload;
    payload.u32(0).u16(0).bytes(encodeCpf({{kItemNullAddress, {}}, {kItemUnconnectedData, routerReply}}));
    return encodeEncapsulation(kCmdSendRRData, session, payload.data(), context);
}

// A peer on a free loopback port. Each SendRRData request is handed to `answer`
// with its number (from 1, across connections), the session and its context;
// what it returns is sent back, after `delay` of the same call.
class ScriptedPeer {
public:
    using Answer = std::function<std::vector<Bytes>(int number, std::uint32_t session, std::uint64_t context,
                                                    std::chrono::milliseconds& delay)>;

    explicit ScriptedPeer(Answer answer) : answer(std::move(answer)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port stays 0, so the system picks a free port at bind; getsockname then reads it
        // back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 4);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Started last, because serve() uses the listener at once. The socket already listens, so
        // a session may connect before the thread first accepts.
        thread = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        // The order matters: the flag ends the loops, join waits for the thread, and only then may
        // the listener it polls be closed. The polls of 20 ms keep this wait short, but a reply
        // delay under way is slept out first.
        stop = true;
        thread.join();
        ::close(listener);
    }

    std::uint16_t port = 0;
    // Raised on the peer's thread for each accepted connection, hence atomic. It also makes the
    // session handles distinct: 0x101, then 0x102.
    std::atomic<int> connections{0};

private:
    // TCP may deliver a message in pieces, so this reads on until `count` bytes are there. False
    // means that the peer closed, the read failed or the stop came first. A count of 0 is true
    // without a read, which a message with no payload needs.
    bool readExactly(int fd, std::uint8_t* into, std::size_t count) {
        std::size_t done = 0;
        while (done < count && !stop) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            const ssize_t got = ::recv(fd, into + done, count - done, 0);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return done == count;
    }

    void serve() {
        // Lives outside the connection loop, so a session that reconnects after a time-out goes on
        // with number 2 and does not meet the slow answer to number 1 again.
        int requests = 0;
        while (!stop) {
            pollfd pfd{listener, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            const std::uint32_t session = 0x100 + static_cast<std::uint32_t>(++connections);
            // One connection is served until it ends; another client waits in the listen queue
            // meanwhile.
            while (!stop) {
                Bytes header(kEncapsulationHeaderSize);
                if (!readExactly(fd, header.data(), header.size())) break;
                const auto decoded = decodeEncapsulationHeader(header);
                Bytes payload(decoded.length);
                if (!readExactly(fd, payload.data(), payload.size())) break;
                std::vector<Bytes> replies;
                auto delay = 0ms;
                if (decoded.command == kCmdRegisterSession) {
                    // Echoes the payload and the sender context, and hands out the session handle
                    // in the header.
                    replies.push_back(encodeEncapsulation(kCmdRegisterSession, session, payload, decoded.senderContext));
                } else if (decoded.command == kCmdSendRRData) {
                    replies = answer(++requests, session, decoded.senderContext, delay);
                } else {
                    // Other commands are read in full but get no reply, so the next header starts
                    // at the right byte.
                    continue;
                }
                // Sleeps on the serving thread, so a later request is not read until the delayed
                // reply has been sent.
                std::this_thread::sleep_for(delay);
                // The session may have closed its socket after a time-out; without MSG_NOSIGNAL
                // the send could raise SIGPIPE and end the test process.
                for (const auto& reply : replies) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    Answer answer;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// What it asks for does not matter here: the scripted answers depend only on number, session and
// context.
const Bytes kRequest = identityPingRequest();

}  // namespace

TEST(EipSessionReplies, AReplyWithAnotherSenderContextIsNeverTakenForThisRequest) {
    ScriptedPeer peer([](int, std::uint32_t session, std::uint64_t context, std::chrono::milliseconds&) {
        // First the reply of some earlier request, then this one's.
        return std::vector<Bytes>{rrReply(session, context + 7, 0xCC), rrReply(session, context, 0xDD)};
    });
    EipSession session("127.0.0.1", peer.port, 2000ms);
    // Repeated because a session that took the first reply would also leave the second one unread
    // for the next request.
    for (int i = 0; i < 3; ++i) {
        const auto reply = session.sendRRData(kRequest);
        EXPECT_EQ(reply.data, Bytes{0xDD}) << i;
    }
}

TEST(EipSessionReplies, ALateReplyAfterATimeOutIsNotTheNextRequestsAnswer) {
    ScriptedPeer peer([](int number, std::uint32_t session, std::uint64_t context, std::chrono::milliseconds& delay) {
        if (number == 1) delay = 600ms;  // well past the session's time-out
        return std::vector<Bytes>{rrReply(session, context, static_cast<std::uint8_t>(number))};
    });
    // The session gives up after about 300 ms, the reply goes out at about 600 ms, and the next
    // request follows at about 800 ms, when the old reply can already be waiting.
    EipSession session("127.0.0.1", peer.port, 300ms);
    EXPECT_THROW(session.sendRRData(kRequest), std::system_error);
    std::this_thread::sleep_for(500ms);  // the late reply is on its way or there
    // The data byte is the request's number, so a 1 here would be the late reply. The check holds
    // whether the session reconnects or skips the old reply by its context.
    EXPECT_EQ(session.sendRRData(kRequest).data, Bytes{2});
    EXPECT_EQ(session.sendRRData(kRequest).data, Bytes{3});
}
