// The sysdeck program itself: start lines, the binding argument, the three
// shutdown signals, a taken port and an image no back-end fits.

#include "common/testing/FakeCommands.h"
#include "common/buildinfo/BuildInfo.h"
#include "common/testing/FreePort.h"
#include "sysdeck/tests/support/SysdeckProcess.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <regex>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fixture that leaves the start to each test, so a test can choose the arguments and alter the
// tree first. Results are read from outside only, through the exit status and the log file. One
// process handle serves all rounds of a test, so the looping tests wait for an exit before they
// start the program again.
class SysdeckProgram : public ::testing::Test {
protected:
    // Passing false leaves the SystemRoot of the test process alone; the tree reaches the program
    // through SYSDECK_ROOT in its environment instead. The Debian os-release is only the default
    // image, and a test may overwrite it before the start.
    SysdeckProgram() : tree(false), fakes(tree.root() + "/fakes") {
        tree.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    }
    // True is not taken as a sign that the program serves: callers go on to wait for a log line or
    // for the exit.
    bool start(const std::vector<std::string>& args) {
        return sysdeck.start(args, tree.root(), fakes.path(), tree.root() + "/sysdeck.log");
    }

    // Must stay declared before the fakes, whose directory is built from the root of this tree.
    sysdecktest::TempTree tree;
    veltra::testing::FakeCommands fakes;
    sysdecktest::SysdeckProcess sysdeck;
};

// A socket that holds a loopback port, listening.
class TakenPort {
public:
    // Binds with port 0, so the kernel picks an unused port and getsockname reads back which one.
    // If any step fails, port() stays 0, which the test has to rule out before it uses the value.
    TakenPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~TakenPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Probes by binding without listening. SO_REUSEADDR keeps old connections in TIME_WAIT from
// counting as a holder, while a listening socket still makes the bind fail. The answer holds for
// this moment only, since the port is released again before returning.
bool portIsFree(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

TEST_F(SysdeckProgram, LogsItsStartLinesAndEndsWithZeroOnEachShutdownSignal) {
    // Each round is a full life of the program on a fresh port, so no round depends on how quickly
    // the previous port becomes usable again.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        const std::uint16_t port = veltra::testing::freeLoopbackPort();
        ASSERT_TRUE(start({"127.0.0.1:" + std::to_string(port), "ignored", "also ignored"}));
        // The signal below is sent only after this line has appeared, so it meets a program that
        // is already serving and not one that is still starting.
        ASSERT_TRUE(sysdeck.waitForLog("Service running on port " + std::to_string(port))) << sysdeck.log();
        const std::string log = sysdeck.log();
        // The build's own version, commit, branch and time; each argument after the address is named.
        EXPECT_NE(log.find("Sysdeck Service v" + buildinfo::getVersion() + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("GIT RefSpec: " + buildinfo::getGitRefSpec() + "   BuildNo.: " + buildinfo::getBuildNumber() + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("GIT Commit:  " + buildinfo::getGitCommit() + " BuildTS: " + buildinfo::getBuildTimestamp() + "\n"),
                  std::string::npos)
            << log;
        for (const char* extra : {"ignored", "also ignored"}) {
            EXPECT_NE(log.find("sysdeck: '" + std::string(extra) + "' is ignored: sysdeck listens on the first address only"),
                      std::string::npos)
                << log;
        }
        // The fraction must have exactly nine digits, as in 2024-10-17T08:15:30.123456789Z.
        EXPECT_TRUE(std::regex_search(
            log, std::regex(R"(Startup time \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z\.)")))
            << log;
        EXPECT_NE(log.find("Running on: Debian GNU/Linux 12 (bookworm)"), std::string::npos) << log;
        EXPECT_EQ(log.find("Could not parse"), std::string::npos) << log;

        const auto signalled = Clock::now();
        sysdeck.signal(signal);
        // The stop takes one watcher period; the bound is generous for a loaded machine.
        const auto status = sysdeck.waitForExit(20s);
        // The duration is only printed; the limit given to waitForExit is what fails a slow stop.
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
        ASSERT_TRUE(status) << "signal " << signal;
        // waitForExit reports -2 when a signal ended the process, so 0 also shows that the signal
        // was handled and did not kill the program.
        EXPECT_EQ(*status, 0) << "signal " << signal;
        std::cout << "signal " << signal << ": ended after " << took.count() << " ms\n";
        const std::string end = sysdeck.log();
        const auto shutting = end.find("Shutting down...");
        const auto stopping = end.find("Stopping API server...");
        const auto done = end.find("Done joining API threads.");
        // The three lines must be found before their positions are compared: npos is the largest
        // size_t, so a missing last line would otherwise pass as coming after the others.
        ASSERT_NE(shutting, std::string::npos) << end;
        ASSERT_NE(stopping, std::string::npos) << end;
        ASSERT_NE(done, std::string::npos) << end;
        EXPECT_LT(shutting, stopping);
        EXPECT_LT(stopping, done);
    }
}

TEST_F(SysdeckProgram, ATakenPortIsAClearErrorAndANonZeroExit) {
    // Has to live until the program has exited, because its destructor gives the port back.
    TakenPort taken;
    ASSERT_NE(taken.port(), 0);
    const std::string address = "127.0.0.1:" + std::to_string(taken.port());
    ASSERT_TRUE(start({address}));
    const auto status = sysdeck.waitForExit(30s);
    ASSERT_TRUE(status) << sysdeck.log();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(sysdeck.log().find("could not bind " + address), std::string::npos) << sysdeck.log();
}

TEST_F(SysdeckProgram, AnImageNoBackendFitsEndsWithStatusOne) {
    // Replaces the Debian file from the constructor; this must happen before the start.
    tree.write("/etc/os-release", "ID=fedora\nPRETTY_NAME=Fedora\n");
    ASSERT_TRUE(start({"127.0.0.1:" + std::to_string(veltra::testing::freeLoopbackPort())}));
    const auto status = sysdeck.waitForExit(30s);
    ASSERT_TRUE(status) << sysdeck.log();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(sysdeck.log().find("No matching implementation for used OS!"), std::string::npos) << sysdeck.log();
    EXPECT_EQ(sysdeck.log().find("FirmwareUpdate"), std::string::npos);
}

// Uses the fixed default address, so it only runs when nothing else holds it.
TEST_F(SysdeckProgram, WithoutAUsableArgumentItListensOnTheDefaultAddress) {
    if (!portIsFree(8011)) {
        GTEST_SKIP() << "127.0.0.1:8011 is taken on this machine";
    }
    ASSERT_TRUE(start({}));
    ASSERT_TRUE(sysdeck.waitForLog("Service running on port 8011")) << sysdeck.log();
    // Ends the program within the test, so the fixed port is not left occupied.
    sysdeck.signal(SIGTERM);
    const auto status = sysdeck.waitForExit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

TEST_F(SysdeckProgram, HelpPrintsTheUsageAndEndsWithZeroWithoutServing) {
    for (const std::string option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        // The address after the option is well formed, so the missing start lines checked below
        // show that help takes precedence over serving.
        ASSERT_TRUE(start({option, "127.0.0.1:1"}));
        const auto status = sysdeck.waitForExit(20s);
        ASSERT_TRUE(status) << sysdeck.log();
        EXPECT_EQ(*status, 0);
        const std::string log = sysdeck.log();
        // rfind with position 0 matches only at the very beginning, so nothing may be logged ahead
        // of the usage.
        EXPECT_EQ(log.rfind("Usage: sysdeck [<address>:<port>]\n", 0), 0u) << log;
        EXPECT_NE(log.find("scripts/sysdeck-tree"), std::string::npos) << log;
        EXPECT_EQ(log.find("Service running"), std::string::npos) << log;
        EXPECT_EQ(log.find("Sysdeck Service"), std::string::npos) << log;
    }
}

TEST_F(SysdeckProgram, AnArgumentThatIsNotAnAddressIsOneErrorLineAndStatusOne) {
    struct Case {
        std::string argument;
        std::string line;
    };
    // 0 and 65536 are the nearest values on either side of the valid port range. '1234:80' has a
    // valid port, so its address part alone causes the refusal. The last argument holds a real
    // newline, while the expected text holds a backslash and an n, which keeps the error on one
    // line.
    const std::vector<Case> cases = {
        {"127.0.0.1:99999", "sysdeck: port 99999 is outside 1-65535\n"},
        {"127.0.0.1:0", "sysdeck: port 0 is outside 1-65535\n"},
        {"127.0.0.1:65536", "sysdeck: port 65536 is outside 1-65535\n"},
        {"1234:80", "sysdeck: '1234:80' is not <IPv4 address>:<port> (for example 127.0.0.1:8011); see sysdeck --help\n"},
        {"localhost:8011",
         "sysdeck: 'localhost:8011' is not <IPv4 address>:<port> (for example 127.0.0.1:8011); see sysdeck --help\n"},
        {"--port=8011",
         "sysdeck: '--port=8011' is not <IPv4 address>:<port> (for example 127.0.0.1:8011); see sysdeck --help\n"},
        {"a\nb", "sysdeck: 'a\\nb' is not <IPv4 address>:<port> (for example 127.0.0.1:8011); see sysdeck --help\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        ASSERT_TRUE(start({c.argument}));
        const auto status = sysdeck.waitForExit(20s);
        ASSERT_TRUE(status) << sysdeck.log();
        EXPECT_EQ(*status, 1);
        // Compares the whole log, so any further line fails. This also needs the log to hold the
        // current round only, although all rounds use the same file name.
        EXPECT_EQ(sysdeck.log(), c.line);
    }
}

}  // namespace
