// The trigger socket and the cyclic expiry check, with a CA that only counts.

#include "sealkeeper/Services.h"
#include "sealkeeper/tests/CaTestSupport.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <pthread.h>
#include <sstream>
#include <cstring>
#include <thread>

namespace sktest {
namespace {

using namespace std::chrono_literals;

class CountingCa : public CA {
public:
    Error CheckCertificates() override {
        ++checks;
        return {};
    }
    Error RenewIfNecessary() override {
        ++renewals;
        return {};
    }
    std::atomic<int> checks{0};
    std::atomic<int> renewals{0};
};

// Connects, writes `bytes` (none: nothing) and closes.
bool sendRaw(const fs::path& socket, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected && !bytes.empty()) {
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
    return connected;
}

class Trigger : public ::testing::Test {
protected:
    void start() {
        runner = std::thread([this] { result = trigger.Run(); });
        // Connecting succeeds only once the server listens (a stale socket refuses).
        ASSERT_TRUE(eventually([this] { return sendRaw(socket, ""); }));
    }
    Error stop() {
        stopSource.request_stop();
        const Error waited = trigger.WaitForShutdown(std::chrono::steady_clock::now() + 30s);
        runner.join();
        return waited;
    }
    void TearDown() override {
        if (runner.joinable()) stop();
    }

    TempDir dir{"sealkeeper-trigger"};
    fs::path socket = dir / "sealkeeper.sock";
    CountingCa ca;
    std::stop_source stopSource;
    LocalTrigger trigger{stopSource.get_token(), ca, socket.string()};
    std::thread runner;
    Error result;
};

TEST_F(Trigger, OnlyTheSixBytesEngageTrigger) {
    start();
    EXPECT_TRUE(sendRaw(socket, "ENGAGE\n"));
    ASSERT_TRUE(eventually([this] { return ca.renewals == 1; }));
    for (const std::string bytes : {"engage", "ENG", "", "ENGAG", "XENGAGE"}) {
        EXPECT_TRUE(sendRaw(socket, bytes)) << bytes;
    }
    EXPECT_TRUE(SendCheckRequest(socket.string()));
    ASSERT_TRUE(eventually([this] { return ca.renewals == 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ca.renewals, 2);
    EXPECT_FALSE(stop());
    EXPECT_FALSE(result);
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(Trigger, TheCommandMayArriveInPiecesAndAClientThatStopsHalfWayIsLeftAtItsEnd) {
    start();
    const struct {
        std::vector<std::string> pieces;
        int renewals;
    } cases[] = {
        {{"E", "NGA", "GE"}, 1},
        {{"ENG", "AGE\n"}, 1},
        {{"ENG"}, 0},  // then the connection ends
        {{"ENG", "age"}, 0},
    };
    int expected = 0;
    for (const auto& c : cases) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        for (const std::string& piece : c.pieces) {
            ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
            std::this_thread::sleep_for(100ms);
        }
        ::close(fd);
        expected += c.renewals;
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(ca.renewals, expected) << c.pieces.front() << "...";
    }
    EXPECT_FALSE(stop());
}

// Virtual size of this process in KiB.
long virtualSize() {
    std::istringstream in(readFile("/proc/self/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1;
}

TEST_F(Trigger, FinishedConnectionTasksAreJoinedSoManyClientsLeaveNothingBehind) {
    start();
    const long before = virtualSize();
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(sendRaw(socket, i % 2 ? "x" : "")) << i;
    }
    SendCheckRequest(socket.string());
    ASSERT_TRUE(eventually([this] { return ca.renewals == 1; }));
    // A task never joined keeps its 8 MiB stack mapped: 2000 of them would be
    // 16 GiB. Joined, what stays are the stacks and malloc arenas of the few
    // tasks that ran at once.
    EXPECT_LT(virtualSize() - before, 3L * 1024 * 1024) << "KiB";
    EXPECT_FALSE(stop());
}

class GatedCa : public CA {
public:
    Error CheckCertificates() override { return {}; }
    Error RenewIfNecessary() override {
        std::unique_lock lock(mutex);
        ++inside;
        most = std::max(most, inside);
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        --inside;
        ++renewals;
        return {};
    }
    void letThrough() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int inside = 0;
    int most = 0;
    int renewals = 0;
};

TEST_F(Trigger, ConnectionsBeyondTheBoundWaitTheirTurnAndAreServed) {
    GatedCa gated;
    std::stop_source stopGated;
    LocalTrigger bounded(stopGated.get_token(), gated, socket.string());
    std::thread server([&] { EXPECT_FALSE(bounded.Run()); });
    ASSERT_TRUE(eventually([this] { return sendRaw(socket, ""); }));
    const int clients = LocalTrigger::kMaxConnections + 8;
    for (int i = 0; i < clients; ++i) {
        ASSERT_TRUE(sendRaw(socket, "ENGAGE")) << i;
    }
    const auto inside = [&] {
        std::lock_guard lock(gated.mutex);
        return gated.inside;
    };
    ASSERT_TRUE(eventually([&] { return inside() == LocalTrigger::kMaxConnections; }));
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(gated.mutex);
        EXPECT_EQ(gated.most, LocalTrigger::kMaxConnections);
    }
    gated.letThrough();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(gated.mutex);
        return gated.renewals == clients;
    }));
    stopGated.request_stop();
    EXPECT_FALSE(bounded.WaitForShutdown(std::chrono::steady_clock::now() + 30s));
    server.join();
}

// Makes every thread started meanwhile ask for more stack than an address space holds.
class ThreadsCannotStart {
public:
    ThreadsCannotStart() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_getattr_default_np(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
        EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
        pthread_attr_destroy(&huge);
    }
    ~ThreadsCannotStart() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }

private:
    pthread_attr_t saved_;
};

TEST_F(Trigger, FailedTaskStartRefusesThatConnectionOnlyAndTheNextIsServed) {
    start();
    std::string log;
    bool connected = false;
    ssize_t got = 1;
    {
        ThreadsCannotStart noThreads;
        ::testing::internal::CaptureStdout();
        // The refused connection is closed, perhaps before the command is written: the client
        // reads its end (or a reset, when the command was left unread).
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        (void)::send(fd, "ENGAGE", 6, MSG_NOSIGNAL);
        char byte = 0;
        got = ::read(fd, &byte, 1);
        ::close(fd);
        log = ::testing::internal::GetCapturedStdout();
    }
    ASSERT_TRUE(connected);
    EXPECT_LE(got, 0);
    EXPECT_NE(log.find("LOCAL TRIGGER: refused a connection: cannot start its task: "), std::string::npos) << log;
    EXPECT_EQ(ca.renewals, 0);
    SendCheckRequest(socket.string());
    EXPECT_TRUE(eventually([this] { return ca.renewals == 1; }));
    EXPECT_FALSE(stop());
    EXPECT_FALSE(result);
}

TEST_F(Trigger, StaleSocketIsReplacedButOtherFilesAreNeverRemoved) {
    {
        // A socket left behind by a crashed run.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    start();
    SendCheckRequest(socket.string());
    ASSERT_TRUE(eventually([this] { return ca.renewals == 1; }));
    EXPECT_FALSE(stop());

    for (const bool asDirectory : {true, false}) {
        fs::remove_all(socket);
        if (asDirectory) {
            fs::create_directories(socket / "keep");
        } else {
            writeFile(socket, "keep");
        }
        std::stop_source other;
        LocalTrigger refusing(other.get_token(), ca, socket.string());
        const Error err = refusing.Run();
        ASSERT_TRUE(err);
        EXPECT_NE(err->find("can not remove old sockets"), std::string::npos) << *err;
        EXPECT_TRUE(asDirectory ? fs::exists(socket / "keep") : readFile(socket) == "keep");
    }
}

TEST_F(Trigger, ClientModeWithoutADaemonLogsAndTellsItsCaller) {
    EXPECT_FALSE(SendCheckRequest((dir / "nobody.sock").string()));
    EXPECT_EQ(ca.renewals, 0);
}

TEST_F(Trigger, ShutdownWaitEndsAtItsDeadlineWhenTheServerNeverRan) {
    std::stop_source other;
    LocalTrigger idle(other.get_token(), ca, socket.string());
    const Error err = idle.WaitForShutdown(std::chrono::steady_clock::now() + 100ms);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "timeout while waiting for shutdown");
}

TEST(CyclicRunner, ChecksEachPeriodAndHandsOverOnStop) {
    CountingCa ca;
    std::stop_source stopSource;
    CyclicRunner runner(stopSource.get_token(), ca, 50ms);
    std::thread thread([&] { runner.Run(); });
    ASSERT_TRUE(eventually([&] { return ca.checks >= 2; }));
    stopSource.request_stop();
    EXPECT_FALSE(runner.WaitForShutdown(std::chrono::steady_clock::now() + 30s));
    thread.join();
    EXPECT_EQ(ca.renewals, 0);

    CyclicRunner idle(stopSource.get_token(), ca);
    const Error err = idle.WaitForShutdown(std::chrono::steady_clock::now() + 50ms);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "timeout while waiting for shutdown");
}

}  // namespace
}  // namespace sktest
