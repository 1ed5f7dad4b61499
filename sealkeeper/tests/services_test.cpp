// The trigger socket and the cyclic expiry check, with a CA that only counts.

#include "sealkeeper/Services.h"
#include "sealkeeper/tests/CaTestSupport.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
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

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 400 && !condition(); ++i) std::this_thread::sleep_for(25ms);
    return condition();
}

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
        fs::remove_all(dir);
    }

    fs::path dir = makeTempDir("trigger");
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
    SendCheckRequest(socket.string());
    ASSERT_TRUE(eventually([this] { return ca.renewals == 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ca.renewals, 2);
    EXPECT_FALSE(stop());
    EXPECT_FALSE(result);
    EXPECT_FALSE(fs::exists(socket));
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

TEST_F(Trigger, ClientModeWithoutADaemonOnlyLogs) {
    SendCheckRequest((dir / "nobody.sock").string());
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
