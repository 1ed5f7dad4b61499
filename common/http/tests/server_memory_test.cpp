// What a client can make the server hold in memory: big bodies sent slowly
// on many connections, a body of a million multipart parts, bodies framed in
// ways the server does not take. The server's own memory is this process's,
// so the client side keeps to small buffers of its own.
#include "common/http/Server.h"

#include "common/testing/RawHttp.h"
#include "common/http/tests/RunningServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using httptest::haveDescriptors;
using httptest::RunningServer;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory aside and add shadow memory of their own.
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// The most memory this process has held since the last call, in bytes.
std::size_t peakResidentSinceLastCall() {
    std::size_t peak = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            peak = std::stoul(line.substr(6)) * 1024;
        }
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is held now
    return peak;
}

std::size_t residentNow() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

constexpr std::size_t kMiB = 1024 * 1024;

struct Endpoints {
    std::shared_ptr<http::Router> router = std::make_shared<http::Router>();
    std::atomic<int> ran{0};
    std::atomic<std::size_t> partsSeen{0};

    Endpoints() {
        router->add("GET", "ok", "ok", [](http::Request&) { return http::Response::json(200, "{}"); });
        // A route that takes JSON, declaring nothing about its body.
        router->add("PUT", "time", "time", [this](http::Request& request) {
            ++ran;
            partsSeen = request.parts.size();
            return http::Response::withBody(200, std::to_string(request.body.size()), "text/plain");
        });
        router->add("POST", "form", "form", [this](http::Request& request) {
            ++ran;
            partsSeen = request.parts.size();
            return http::Response::noContent();
        }, http::BodyRules{.multipart = true});
        for (const char* method : {"POST", "GET"}) {
            router->add(method, "run", "run", [this](http::Request&) {
                ++ran;
                return http::Response::noContent();
            });
        }
    }
};

// `count` connections that each announce `declared` body bytes and send all
// but the last `held` of them as fast as the server takes them, then one byte
// every `trickle`, as a client would that means to make the server hold
// their bodies. Runs on a thread of its own until stop().
class SlowBigBodies {
public:
    SlowBigBodies(int port, int count, std::size_t declared, std::size_t held, std::chrono::milliseconds trickle)
        : filler_(64 * 1024, 'b') {
        std::string head = "POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            Client client;
            client.fd = rawhttp::connectLoopback(port);
            if (client.fd < 0) {
                continue;
            }
            ::send(client.fd, head.data(), head.size(), MSG_NOSIGNAL);
            ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);
            client.left = declared - held;
            client.trickled = held;
            clients_.push_back(client);
        }
        thread_ = std::thread([this, trickle] { run(trickle); });
    }
    ~SlowBigBodies() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (auto& client : clients_) {
            if (client.fd >= 0) {
                ::close(client.fd);
            }
        }
        clients_.clear();
    }

private:
    struct Client {
        int fd = -1;
        std::size_t left = 0;      // to send at once
        std::size_t trickled = 0;  // to send a byte at a time
        Clock::time_point nextByte{};
        bool ended = false;  // the server answered or closed
    };

    void run(std::chrono::milliseconds trickle) {
        while (!stop_) {
            auto now = Clock::now();
            for (auto& client : clients_) {
                if (client.ended) {
                    continue;
                }
                char scratch[4096];
                ssize_t got = ::recv(client.fd, scratch, sizeof scratch, MSG_DONTWAIT);
                if (got >= 0) {
                    client.ended = true;  // an answer (408, 503) or the end
                    continue;
                }
                while (client.left > 0) {
                    ssize_t sent = ::send(client.fd, filler_.data(), std::min(client.left, filler_.size()),
                                          MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (sent <= 0) {
                        break;
                    }
                    client.left -= static_cast<std::size_t>(sent);
                    client.nextByte = now + trickle;
                }
                if (client.left == 0 && client.trickled > 1 && now >= client.nextByte) {
                    ::send(client.fd, "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    --client.trickled;
                    client.nextByte = now + trickle;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    std::string filler_;
    std::vector<Client> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ServerMemory, SlowBigBodiesOnManyConnectionsHoldNoMoreThanTheBudgetAndOthersAreServed) {
    if (!haveDescriptors(1024)) {
        GTEST_SKIP() << "needs 1024 descriptors (ulimit -n)";
    }
    Endpoints endpoints;
    http::ServerOptions options;  // 16 MiB bodies, a 32 MiB budget
    options.readTimeoutSeconds = 3;
    RunningServer running(endpoints.router, options);
    ASSERT_TRUE(running.bound());
    ASSERT_EQ(rawhttp::get(running.port(), "/ok").status, 200);
    const std::size_t before = residentNow();
    peakResidentSinceLastCall();
    SlowBigBodies attack(running.port(), 100, 16 * kMiB, 20, 1000ms);
    // Meanwhile ordinary requests are answered, and small bodies get room as
    // stalled big ones give way (or, on a machine too busy for any body to
    // stall, a 503 in good time instead of a hang).
    auto slowest = Clock::duration::zero();
    int answered = 0;
    int smallBodies = 0;
    int refusedSmall = 0;
    const int probes = 15;
    for (int i = 0; i < probes; ++i) {
        std::this_thread::sleep_for(400ms);
        auto asked = Clock::now();
        answered += rawhttp::get(running.port(), "/ok").status == 200 ? 1 : 0;
        slowest = std::max(slowest, Clock::now() - asked);
        int status = rawhttp::request(running.port(), "POST", "/run", std::string(1000, 's')).status;
        smallBodies += status == 204 ? 1 : 0;
        refusedSmall += status == 503 ? 1 : 0;
    }
    const std::size_t peak = peakResidentSinceLastCall();
    attack.stop();
    RecordProperty("slowest_probe_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    RecordProperty("peak_growth_mib", std::to_string((peak - std::min(peak, before)) / kMiB));
    EXPECT_EQ(answered, probes);
    EXPECT_GE(smallBodies, 1);
    EXPECT_EQ(smallBodies + refusedSmall, probes);
    if (kMemoryIsMeasurable) {
        EXPECT_LE(peak, before + options.bodyBudgetBytes + 50 * kMiB)
            << "held " << (peak - before) / kMiB << " MiB more than before";
    }
    EXPECT_TRUE(running.openFallsTo(0)) << running.open() << " still counted";
    EXPECT_EQ(rawhttp::get(running.port(), "/ok").status, 200);
}

// Sends the head and then the body, so that the client holds no second copy of a large body.
rawhttp::Reply sendLarge(int port, const std::string& method, const std::string& path, const std::string& body,
                         const std::string& extraHeaders) {
    rawhttp::Connection connection(port);
    if (!connection.send(method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n")) {
        return {};
    }
    connection.send(body);
    return connection.read(10000);
}

// A body of `parts` empty parts, each part 9 bytes.
std::string emptyParts(std::size_t parts) {
    std::string body = "--b\r\n\r\n";
    body.reserve(9 * parts + 16);
    for (std::size_t i = 1; i < parts; ++i) {
        body += "\r\n--b\r\n\r\n";
    }
    return body + "\r\n--b--\r\n";
}

TEST(ServerMemory, AMultipartBodyIsSplitOnlyOnARouteThatTakesOneAndIntoFewParts) {
    Endpoints endpoints;
    RunningServer running(endpoints.router, {});
    ASSERT_TRUE(running.bound());
    const std::string type = "Content-Type: multipart/form-data; boundary=b\r\n";
    const std::string flood = emptyParts(1'800'000);  // 15.4 MiB
    ASSERT_LT(flood.size(), 16 * kMiB);
    const std::size_t before = residentNow();
    peakResidentSinceLastCall();
    // A route that takes JSON gets the bytes as they are, and no parts.
    auto reply = sendLarge(running.port(), "PUT", "/time", flood, type);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::to_string(flood.size()));
    EXPECT_EQ(endpoints.partsSeen, 0u);
    const std::size_t peak = peakResidentSinceLastCall();
    if (kMemoryIsMeasurable) {
        EXPECT_LE(peak, before + 40 * kMiB) << "held " << (peak - before) / kMiB << " MiB more than before";
    }
    // A route that takes a form: a few parts, not a million.
    endpoints.ran = 0;
    EXPECT_EQ(sendLarge(running.port(), "POST", "/form", flood, type).status, 400);
    EXPECT_EQ(rawhttp::request(running.port(), "POST", "/form", emptyParts(65), type).status, 400);
    EXPECT_EQ(endpoints.ran, 0);
    EXPECT_EQ(rawhttp::request(running.port(), "POST", "/form", emptyParts(64), type).status, 204);
    EXPECT_EQ(endpoints.partsSeen, 64u);
    // A part head is a few hundred bytes; one of 10 KiB is refused.
    const std::string bigHead = "--b\r\nX-Pad: " + std::string(10 * 1024, 'p') + "\r\n\r\nv\r\n--b--\r\n";
    EXPECT_EQ(rawhttp::request(running.port(), "POST", "/form", bigHead, type).status, 400);
    EXPECT_EQ(endpoints.ran, 1);
}

// Framings that something in front of the server may read otherwise than
// the server does: each is refused and the connection closed, the endpoint
// does not run, and what the body carries is never read as a request.
TEST(ServerFraming, TransferCodingsOtherThanChunkedAndFoldedHeadersAreRefusedAndNothingRuns) {
    Endpoints endpoints;
    RunningServer running(endpoints.router, {});
    ASSERT_TRUE(running.bound());
    const std::string smuggled = "GET /run HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string name;
        std::string head;  // the body (`smuggled`) follows
        int status;
    };
    const Case cases[] = {
        {"unknown coding", "POST /run HTTP/1.1\r\nTransfer-Encoding: xyz\r\n", 501},
        {"chunked, then gzip", "POST /run HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n", 501},
        {"gzip, then chunked", "POST /run HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
        {"identity", "POST /run HTTP/1.1\r\nTransfer-Encoding: identity\r\n", 501},
        {"two fields", "POST /run HTTP/1.1\r\nTransfer-Encoding: xyz\r\nTransfer-Encoding: chunked\r\n", 501},
        {"on a GET", "GET /run HTTP/1.1\r\nTransfer-Encoding: xyz\r\n", 501},
        {"HTTP/1.0", "POST /run HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Content-Length, then Transfer-Encoding",
         "POST /run HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding, then Content-Length",
         "POST /run HTTP/1.1\r\nTransfer-Encoding: xyz\r\nContent-Length: 5\r\n", 400},
        {"folded header", "POST /run HTTP/1.1\r\nX-ROLE:\r\n ADMIN\r\nContent-Length: 0\r\n", 400},
        {"folded by a tab", "GET /run HTTP/1.1\r\nX-ROLE: A\r\n\tDMIN\r\n", 400},
        {"folded first field", "GET /run HTTP/1.1\r\n X-ROLE: ADMIN\r\n", 400},
    };
    for (const auto& c : cases) {
        endpoints.ran = 0;
        rawhttp::Connection connection(running.port());
        ASSERT_TRUE(connection.send(c.head + "Host: x\r\n\r\n" + smuggled)) << c.name;
        auto reply = connection.read(5000, true);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        EXPECT_EQ(reply.headers["connection"], "close") << c.name;
        EXPECT_TRUE(reply.closedByServer) << c.name;
        EXPECT_EQ(endpoints.ran, 0) << c.name;
    }
    // Plain chunked framing, in any case and with spaces around it, is taken.
    for (const char* coding : {"chunked", "Chunked", " chunked "}) {
        rawhttp::Connection connection(running.port());
        auto reply = connection.exchange(std::string("POST /run HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:") + coding +
                                         "\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
        EXPECT_EQ(reply.status, 204) << coding;
    }
}

}  // namespace
