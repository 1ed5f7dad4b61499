// How connections come and go under pressure: the cap filled and emptied,
// connections giving way while they send, many thousands ended in every way
// there is, slow bodies by the thousand. Whatever happened, the server ends
// up counting no connection once every client has gone, and serves again.
#include "common/http/Server.h"

#include "common/testing/RawHttp.h"
#include "common/http/tests/RunningServer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using httptest::haveDescriptors;
using httptest::RunningServer;

std::size_t threadsOfThisProcess() {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(tasks);
    }
    return count;
}

const std::string kGet = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kGetAndClose = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

struct Endpoints {
    std::shared_ptr<http::Router> router = std::make_shared<http::Router>();
    std::mutex mutex;
    std::condition_variable changed;
    int busy = 0;
    bool release = false;

    Endpoints() {
        router->add("GET", "ok", "ok", [](http::Request&) { return http::Response::json(200, "{}"); });
        router->add("POST", "echo", "echo", [](http::Request& request) {
            return http::Response::withBody(200, request.body, "text/plain");
        });
        router->add("GET", "busy", "busy", [this](http::Request&) {
            std::unique_lock lock(mutex);
            ++busy;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            return http::Response::noContent();
        });
    }
    // A bound, not a measure: under ThreadSanitizer, beside the other heavy
    // cases, starting 256 threads and handing each a request takes tens of seconds.
    bool waitBusy(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 90s, [&] { return busy >= count; });
    }
    void releaseAll() {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
};

// Releases the held endpoints when a case ends early (a failed assertion), before
// the server declared ahead of it stops: its stop waits for the endpoints' threads.
struct ReleasedAtExit {
    Endpoints& endpoints;
    ~ReleasedAtExit() { endpoints.releaseAll(); }
};

using Clients = std::vector<std::unique_ptr<rawhttp::Connection>>;

// Idle keep-alive connections, each having been served once.
Clients idleKeepAlive(int port, std::size_t count) {
    Clients clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<rawhttp::Connection>(port));
        clients.back()->send(kGet);
    }
    for (auto& client : clients) {
        client->read(5000);
    }
    return clients;
}

// Ends the connection with a reset instead of a FIN.
void reset(int fd) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

int connectTo(int port) { return rawhttp::connectLoopback(port); }

void sendAll(int fd, const std::string& text) {
    [[maybe_unused]] auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Waits until the server closes `fd` (or `limit` passes); true when it did.
bool closedByServer(int fd, int limitMs) {
    char scratch[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < until) {
        pollfd poll{fd, POLLIN, 0};
        if (::poll(&poll, 1, 100) <= 0) {
            continue;
        }
        ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
        if (got <= 0) {
            return true;
        }
    }
    return false;
}

TEST(ServerConnections, AFilledCapEmptiedAgainCountsNoConnectionAndServesAFullCapAgain) {
    if (!haveDescriptors(12000)) {
        GTEST_SKIP() << "needs 12000 descriptors (ulimit -n)";
    }
    Endpoints endpoints;
    http::ServerOptions options;  // 4096 connections at most
    options.keepAliveTimeoutSeconds = 60;  // none ends by itself while the cap fills, however slow the build
    RunningServer running(endpoints.router, options);
    ASSERT_TRUE(running.bound());
    for (int round = 0; round < 2; ++round) {
        auto clients = idleKeepAlive(running.port(), options.maxConnections);
        std::size_t served = 0;
        for (auto& client : clients) {
            served += client->exchange(kGet, 5000).status == 200 ? 1 : 0;
        }
        EXPECT_EQ(served, options.maxConnections) << "round " << round;
        // Over the cap: the idle ones give way, one each.
        Clients more;
        for (int i = 0; i < 100; ++i) {
            more.push_back(std::make_unique<rawhttp::Connection>(running.port()));
            EXPECT_EQ(more.back()->exchange(kGet, 5000).status, 200) << "round " << round << ", extra " << i;
        }
        EXPECT_LE(running.open(), options.maxConnections);
        clients.clear();
        more.clear();
        EXPECT_TRUE(running.openFallsTo(0)) << running.open() << " still counted in round " << round;
        EXPECT_EQ(rawhttp::get(running.port(), "/ok").status, 200) << "round " << round;
    }
}

TEST(ServerConnections, ConnectionsGivingWayWhileTheySendLeaveTheServerWhole) {
    if (!haveDescriptors(12000)) {
        GTEST_SKIP() << "needs 12000 descriptors (ulimit -n)";
    }
    Endpoints endpoints;
    http::ServerOptions options;
    options.keepAliveTimeoutSeconds = 60;
    RunningServer running(endpoints.router, options);
    // The cap less one, idle; then, 64 at a time, a new connection while the
    // oldest idle ones send a request: the server sees both in one wake-up,
    // and the sender is the one to give way.
    auto idle = idleKeepAlive(running.port(), options.maxConnections - 1);
    std::this_thread::sleep_for(200ms);
    Clients fresh;
    std::size_t oldest = 0;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 64; ++i, ++oldest) {
            fresh.push_back(std::make_unique<rawhttp::Connection>(running.port()));
            idle[oldest]->send(kGet);
            fresh.back()->send(kGet);
        }
        std::this_thread::sleep_for(150ms);
    }
    std::size_t answered = 0;
    for (auto& client : fresh) {
        answered += client->read(5000).status == 200 ? 1 : 0;
    }
    EXPECT_EQ(answered, fresh.size());
    for (std::size_t i = 0; i < oldest; ++i) {
        auto status = idle[i]->read(2000).status;  // served, or closed having given way
        EXPECT_TRUE(status == 200 || status == 0) << status;
    }
    idle.clear();
    fresh.clear();
    EXPECT_TRUE(running.openFallsTo(0)) << running.open() << " still counted";
    EXPECT_EQ(rawhttp::get(running.port(), "/ok").status, 200);
}

TEST(ServerConnections, AHundredThousandConnectionsEndedInEveryWayLeaveNoneCounted) {
    if (!haveDescriptors(4096)) {
        GTEST_SKIP() << "needs 4096 descriptors (ulimit -n)";
    }
    Endpoints endpoints;
    http::ServerOptions options;
    options.maxConnections = 64;
    options.readTimeoutSeconds = 1;
    options.keepAliveTimeoutSeconds = 1;
    options.headTimeoutSeconds = 1;
    options.requestTimeoutSeconds = 2;
    options.maxBodyBytes = 1000;
    RunningServer running(endpoints.router, options);
    ReleasedAtExit releaseOnAnyEnd{endpoints};
    ASSERT_TRUE(running.bound());
    const int port = running.port();
    std::atomic<long> ended{0};
    std::atomic<long> wrong{0};

    // Ended by the client or by the server at once, 8 clients at a time.
    const std::string partialBody = "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nsome";
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 12100; ++i) {
                int fd = connectTo(port);
                if (fd < 0) {
                    ++wrong;
                    continue;
                }
                switch ((i + t) % 8) {
                case 0:  // served, closed by the server
                    sendAll(fd, kGetAndClose);
                    wrong += closedByServer(fd, 5000) ? 0 : 1;
                    ::close(fd);
                    break;
                case 1: {  // served, closed by the client
                    sendAll(fd, kGet);
                    char reply[512];
                    wrong += ::recv(fd, reply, sizeof reply, 0) > 0 ? 0 : 1;
                    ::close(fd);
                    break;
                }
                case 2:  // reset inside the head
                    sendAll(fd, "GET /ok HTTP/1.1\r\nHo");
                    reset(fd);
                    break;
                case 3:  // reset inside the body
                    sendAll(fd, partialBody);
                    reset(fd);
                    break;
                case 4:  // closed before a byte
                    ::close(fd);
                    break;
                case 5:  // closed inside the body
                    sendAll(fd, partialBody);
                    ::shutdown(fd, SHUT_WR);
                    wrong += closedByServer(fd, 5000) ? 0 : 1;
                    ::close(fd);
                    break;
                case 6:  // refused as malformed
                    sendAll(fd, "BAD\x01 / HTTP/1.1\r\n\r\n");
                    wrong += closedByServer(fd, 5000) ? 0 : 1;
                    ::close(fd);
                    break;
                default:  // refused as too large, body unsent
                    sendAll(fd, "POST /echo HTTP/1.1\r\nContent-Length: 5000\r\n\r\n");
                    wrong += closedByServer(fd, 5000) ? 0 : 1;
                    reset(fd);
                    break;
                }
                ++ended;
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }

    // Ended by a deadline: silent, in the head, in the body.
    {
        std::vector<int> late;
        for (int i = 0; i < 60; ++i) {
            late.push_back(connectTo(port));
            if (i % 3 == 1) {
                sendAll(late.back(), "GET /ok HTTP/1.1\r\n");
            } else if (i % 3 == 2) {
                sendAll(late.back(), partialBody);
            }
        }
        for (int fd : late) {
            wrong += closedByServer(fd, 5000) ? 0 : 1;
            ::close(fd);
            ++ended;
        }
    }

    // Giving way: idle connections at the cap, then as many new ones.
    for (int round = 0; round < 20; ++round) {
        std::vector<int> idle;
        for (int i = 0; i < 64; ++i) {
            idle.push_back(connectTo(port));
        }
        std::this_thread::sleep_for(150ms);
        for (int i = 0; i < 64; ++i) {
            rawhttp::Connection served(port);
            wrong += served.exchange(kGetAndClose, 5000).status == 200 ? 0 : 1;
            ++ended;
        }
        for (int fd : idle) {
            wrong += closedByServer(fd, 5000) ? 0 : 1;
            ::close(fd);
            ++ended;
        }
    }

    // Refused: the cap held by endpoints at work.
    ASSERT_TRUE(running.openFallsTo(0)) << running.open() << " still counted";
    {
        Clients working;
        for (int i = 0; i < 64; ++i) {
            working.push_back(std::make_unique<rawhttp::Connection>(port));
            working.back()->send("GET /busy HTTP/1.1\r\n\r\n");
        }
        ASSERT_TRUE(endpoints.waitBusy(64));
        for (int i = 0; i < 1000; ++i) {
            rawhttp::Connection refused(port);
            wrong += refused.read(5000).status == 503 ? 0 : 1;
            ++ended;
        }
        endpoints.releaseAll();
        for (auto& connection : working) {
            wrong += connection->read(5000).status == 204 ? 0 : 1;
            ++ended;
        }
    }

    EXPECT_GE(ended, 100000);
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(running.openFallsTo(0)) << running.open() << " still counted";
    EXPECT_EQ(rawhttp::get(port, "/ok").status, 200);
}

TEST(ServerConnections, RequestsBeyondTheThreadBoundWaitForAThreadAndAreAllAnswered) {
    if (!haveDescriptors(4096)) {
        GTEST_SKIP() << "needs 4096 descriptors (ulimit -n)";
    }
    Endpoints endpoints;
    RunningServer running(endpoints.router, {});
    ReleasedAtExit releaseOnAnyEnd{endpoints};
    ASSERT_TRUE(running.bound());
    const std::size_t before = threadsOfThisProcess();
    const int bound = static_cast<int>(http::detail::kMaxEndpointThreads);
    const int more = 40;
    Clients working;
    for (int i = 0; i < bound + more; ++i) {
        working.push_back(std::make_unique<rawhttp::Connection>(running.port()));
        working.back()->send("GET /busy HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(endpoints.waitBusy(bound));
    // The loop still answers what needs no thread while every one is at work.
    EXPECT_EQ(rawhttp::get(running.port(), "/" + std::string(9000, 'a')).status, 414);
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(endpoints.mutex);
        EXPECT_EQ(endpoints.busy, bound);
    }
    EXPECT_LE(threadsOfThisProcess(), before + bound + 4);
    endpoints.releaseAll();
    int answered = 0;
    for (auto& connection : working) {
        answered += connection->read(10000).status == 204 ? 1 : 0;
    }
    EXPECT_EQ(answered, bound + more);
    working.clear();
    EXPECT_TRUE(running.openFallsTo(0)) << running.open() << " still counted";
}

// More keep-alive sessions than threads, each sending its next request as
// soon as the last was answered: they take turns on the threads. The loop is
// held meanwhile (its interceptor waits), so no session can count on the
// loop to get a thread again once it gave its own up: only sessions that
// pass from thread to thread directly go on.
TEST(ServerConnections, MoreBusyKeepAliveSessionsThanThreadsTakeTurnsOnTheThreadsWithoutTheLoop) {
    if (!haveDescriptors(4096)) {
        GTEST_SKIP() << "needs 4096 descriptors (ulimit -n)";
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under a sanitizer, beside other tests, the 320 client threads pause past the parked
    // grace, and a connection quiet that long goes back to the (here held) loop by design.
    GTEST_SKIP() << "the clients cannot keep within the parked grace under a sanitizer";
#endif
    Endpoints endpoints;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    http::Interceptor holdTheLoop = [&](const http::Request& request) -> std::optional<http::Response> {
        if (request.header("X-Hold-Loop")) {
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait_for(lock, 120s, [&] { return released; });
        }
        return std::nullopt;
    };
    http::ServerOptions options;
    options.keepAliveMaxRequests = 100000000;
    RunningServer running(endpoints.router, options, holdTheLoop);
    ASSERT_TRUE(running.bound());
    const int threads = static_cast<int>(http::detail::kMaxEndpointThreads);
    const int sessions = threads + 64;
    std::vector<std::atomic<long>> answers(sessions);
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < sessions; ++i) {
        clients.emplace_back([&, i] {
            rawhttp::Connection connection(running.port());
            while (!done) {
                if (!connection.send(kGet) || connection.read(120000).status != 200) {
                    ++failed;
                    return;
                }
                ++answers[i];
            }
        });
    }
    auto total = [&] {
        long sum = 0;
        for (auto& count : answers) {
            sum += count;
        }
        return sum;
    };
    // Waits until the sessions together got `more` answers; false after a minute.
    auto answered = [&](long more) {
        long until = total() + more;
        for (int i = 0; i < 6000 && total() < until && failed == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return total() >= until;
    };
    auto everySessionAnswered = [&] {
        for (int i = 0; i < 6000; ++i) {
            if (std::all_of(answers.begin(), answers.end(), [](const auto& count) { return count >= 1; })) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    ASSERT_TRUE(everySessionAnswered());

    rawhttp::Connection holder(running.port());
    ASSERT_TRUE(holder.send("GET /ok HTTP/1.1\r\nX-Hold-Loop: 1\r\n\r\n"));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return holding; }));
    }
    // Requests that waited for a thread when the loop stopped are served first.
    EXPECT_TRUE(answered(sessions * 5L));
    std::vector<long> before(sessions);
    for (int i = 0; i < sessions; ++i) {
        before[i] = answers[i];
    }
    EXPECT_TRUE(answered(sessions * 20L));
    int servedMeanwhile = 0;
    for (int i = 0; i < sessions; ++i) {
        servedMeanwhile += answers[i] > before[i] ? 1 : 0;
    }
    // A session that goes quiet for a moment may go back to the (held) loop;
    // on a busy machine a few do. Sessions that kept their threads would be
    // `threads` at most.
    EXPECT_GT(servedMeanwhile, threads) << "of " << sessions << " sessions";

    done = true;
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(holder.read(10000).status, 200);
}

TEST(ServerConnections, SlowBodiesWaitOnTheLoopNotOnThreads) {
    if (!haveDescriptors(4096)) {
        GTEST_SKIP() << "needs 4096 descriptors (ulimit -n)";
    }
    Endpoints endpoints;
    RunningServer running(endpoints.router, {});
    ASSERT_TRUE(running.bound());
    const std::size_t before = threadsOfThisProcess();
    std::vector<int> slow;
    for (int i = 0; i < 1500; ++i) {
        slow.push_back(connectTo(running.port()));
        sendAll(slow.back(), "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nx");
    }
    std::this_thread::sleep_for(500ms);
    for (int fd : slow) {
        sendAll(fd, "y");
    }
    EXPECT_EQ(rawhttp::get(running.port(), "/ok").status, 200);
    // At most the endpoints' pool and a few more, whatever the number of slow clients.
    EXPECT_LT(threadsOfThisProcess(), before + 80);
    EXPECT_GE(running.open(), slow.size());
    for (int fd : slow) {
        ::close(fd);
    }
    EXPECT_TRUE(running.openFallsTo(0)) << running.open() << " still counted";
}

}  // namespace
