/*
 * Checks the context, signal and background-task helpers inside the test process, then runs the
 * demo service as a child and judges it by exit status and printed text. Most service tests drive
 * it through DemoProcess and search its log. Where standard output and error must be told apart,
 * the tests use proc::run, and for a real terminal outputOnATerminal. The graceful-stop tests
 * follow one order: start, wait until ready, put a request under way, signal, then collect the
 * exit status before judging the log.
 */
#include "services/skeleton/Process.h"
#include "common/buildinfo/BuildInfo.h"
#include "services/skeleton/tests/DemoProcess.h"

#include "common/testing/RawHttp.h"
#include "common/process/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <pty.h>

namespace {

using namespace std::chrono_literals;

// Set during static initialisation, so it is in place before any test starts a process that
// inherits this environment. The lambda lets the call stand in an initialiser.
const bool coloursOff = [] { return ::setenv("NO_COLOR", "1", 1) == 0; }();

TEST(RootContext, SignalsCancelItAndHangupIsIgnored) {
    // Each signal gets a fresh context and canceller, so the SIGTERM round cannot pass on a
    // cancellation left by SIGINT.
    for (int signal : {SIGINT, SIGTERM}) {
        skeleton::Context context;
        skeleton::SignalCanceller canceller(context);
        // SIGHUP ends a process by default, so the canceller must exist before this line; merely
        // getting past it shows that the signal was caught or ignored.
        std::raise(SIGHUP);
        EXPECT_FALSE(context.waitFor(200ms));
        std::raise(signal);
        EXPECT_TRUE(context.waitFor(20s)) << "signal " << signal;
        // A second one is ignored, the shutdown being under way.
        std::raise(signal);
    }
}

TEST(RootContext, BackgroundTasksEndWithTheContext) {
    skeleton::Context context;
    // The tasks hold a reference to this counter and run on after the inner block, so it is
    // declared outside that block.
    std::atomic<int> ended{0};
    {
        skeleton::BackgroundTasks tasks(context);
        for (int i = 0; i < 3; ++i) {
            tasks.start([&ended](const skeleton::Context& c) {
                c.wait();
                ++ended;
            });
        }
        EXPECT_FALSE(tasks.waitAll(50ms));  // not cancelled yet: they stay
        EXPECT_EQ(ended.load(), 0);
    }
    // waitAll gave up on them, so they were left running; cancelling ends them.
    context.cancel();
    // The BackgroundTasks object is gone by now, so nothing can be joined: the counter is polled
    // instead, for about 10 s at most (1000 times 10 ms).
    for (int i = 0; i < 1000 && ended.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended.load(), 3);

    // The opposite order: with the context cancelled first, waitAll sees its task end and returns
    // true.
    skeleton::Context second;
    skeleton::BackgroundTasks tasks(second);
    tasks.start([](const skeleton::Context& c) { c.wait(); });
    second.cancel();
    EXPECT_TRUE(tasks.waitAll(20s));
}

// The output of `argv` run on a terminal of its own, with `environment` only.
std::string outputOnATerminal(std::vector<std::string> argv, std::vector<std::string> environment) {
    // execve wants null-terminated arrays of mutable pointers. They point into the by-value
    // parameters, which live until the exec, and are built before the fork so that the child has
    // nothing left to allocate.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int terminal = -1;
    // The child gets the new terminal as its standard input, output and error; the parent reads
    // all of it through the one descriptor in `terminal`.
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) return "forkpty failed";
    if (pid == 0) {
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    std::string out;
    char buffer[4096];
    // Reading comes before waitpid: a child that fills the terminal's buffer blocks until someone
    // reads, and waiting for it first would then hang.
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) out.append(buffer, n);  // EIO at its end
    ::close(terminal);
    // Collected only to reap the child; callers judge by the text, which stays empty if the exec
    // fails.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// Colour codes only for a person at a terminal: never in a file (or the
// journal), and never with NO_COLOR.
TEST(DemoService, LinesAreColouredOnATerminalOnlyAndNeverWithNoColor) {
    demotest::DemoProcess demo;
    const std::string port = std::to_string(veltra::testing::freeLoopbackPort());
    const std::string home = "HOME=" + demo.home().string();
    const std::string escape = "\x1b[";

    proc::Command piped;  // as a service manager's journal or a file takes it
    // `env -i` drops the NO_COLOR set at the top of the file, so missing colours here can only be
    // due to the pipe.
    piped.argv = {"/usr/bin/env", "-i", home, demo.program(), "--fail-init", "-p", port};
    piped.mergeErrorIntoOutput = true;
    const std::string logged = proc::run(piped).output;
    EXPECT_NE(logged.find("could not init app. quitting"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(escape), std::string::npos) << logged;

    const std::string coloured = outputOnATerminal({demo.program(), "--fail-init", "-p", port}, {home});
    EXPECT_NE(coloured.find("could not init app. quitting"), std::string::npos) << coloured;
    // Escape, bracket, 90m selects bright black, the grey of terminals.
    EXPECT_NE(coloured.find(escape + "90m"), std::string::npos) << coloured;

    // Differs from the run before in NO_COLOR alone, so that variable must be what removes the
    // colours.
    const std::string plain = outputOnATerminal({demo.program(), "--fail-init", "-p", port}, {home, "NO_COLOR=1"});
    EXPECT_NE(plain.find("could not init app. quitting"), std::string::npos) << plain;
    EXPECT_EQ(plain.find(escape), std::string::npos) << plain;
}

TEST(DemoService, HelpEndsWithZeroBeforeAnyFileIsTouched) {
    demotest::DemoProcess demo;
    EXPECT_EQ(demo.run({"-h"}), 0);
    EXPECT_NE(demo.log().find("skeldemo usage:"), std::string::npos) << demo.log();
    EXPECT_NE(demo.log().find("-p, --port int"), std::string::npos) << demo.log();
    EXPECT_FALSE(std::filesystem::exists(demo.home() / ".config"));
}

// The usage goes to standard output, so that "--help | less" shows it, before
// anything else (no start banner: nothing starts), and says what the exit
// statuses mean.
TEST(DemoService, HelpAndItsShortFormPrintTheUsageOnStandardOutput) {
    for (const char* flag : {"--help", "-h"}) {
        proc::Command c;
        c.argv = {demotest::DemoProcess::program(), flag};
        const proc::Result r = proc::run(c);
        EXPECT_EQ(r.exitStatus, 0) << flag;
        EXPECT_EQ(r.error, "") << flag;
        // rfind with position 0 can match only at the very start, which makes this a starts-with
        // test: 0 on a match, npos otherwise.
        EXPECT_EQ(r.output.rfind("skeldemo usage:\n", 0), 0u) << r.output;
        EXPECT_NE(r.output.find("  -p, --port int"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Exit status: 0 after a clean stop"), std::string::npos) << r.output;
    }
}

TEST(DemoService, APortOutsideOneTo65535EndsWithOneLineAndStatusOne) {
    // 0 and 65536 lie just outside the range at either end. All four values are well-formed
    // integers, so they end with status 1, unlike "eighty" in the next test, which ends with 2.
    for (const std::string port : {"0", "65536", "99999", "-1"}) {
        proc::Command c;
        // The "=" form keeps "-1" in the same argument as its flag.
        c.argv = {demotest::DemoProcess::program(), "--port=" + port};
        const proc::Result r = proc::run(c);
        EXPECT_EQ(r.exitStatus, 1) << port;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;  // the banner alone
        EXPECT_EQ(r.error, demotest::DemoProcess::program() + ": --port " + port +
                               " is not a port: give a number from 1 to 65535\n");
    }
}

TEST(DemoService, UnknownFlagOrBadValueEndsWithTwoAndTheUsage) {
    struct Case {
        std::vector<std::string> args;
        // A fragment looked for anywhere in the log, not the whole message.
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{{"--bogus"}, "unknown flag: --bogus"},
                                           {{"-x"}, "unknown shorthand flag: 'x' in -x"},
                                           {{"--port", "eighty"}, "invalid argument \"eighty\" for \"-p, --port\" flag"},
                                           {{"--log-level=300"}, "out of range"},
                                           {{"--port"}, "--port"}}) {
        // A new process object for each case, so that the log and home directory examined belong
        // to this case alone.
        demotest::DemoProcess demo;
        EXPECT_EQ(demo.run(c.args), 2) << c.args[0];
        std::string log = demo.log();
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
        EXPECT_NE(log.find("Usage of " + demotest::DemoProcess::program() + ":"), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(demo.home() / ".config"));
    }
}

// The port is a free one, so that status 1 comes from the failed init and not from listening. The
// banner is checked by position: it must begin right after the first space in the log, so only a
// single word without spaces may stand before it.
TEST(DemoService, FailedInitEndsNonZero) {
    demotest::DemoProcess demo;
    EXPECT_EQ(demo.run({"--fail-init", "-p", std::to_string(veltra::testing::freeLoopbackPort())}), 1);
    EXPECT_NE(demo.log().find("| WARN  | could not init app. quitting error=told to fail"), std::string::npos)
        << demo.log();
    // The banner came first, with the build's values.
    EXPECT_EQ(demo.log().find("| INFO  | skeldemo v" + buildinfo::getVersion() + " (BuildGitBranch: " +
                              buildinfo::getGitBranch() + " BuildCommitHash: " + buildinfo::getGitCommit() +
                              " BuildID: " + buildinfo::getBuildNumber() + ") starting..."),
              demo.log().find(" ") + 1)
        << demo.log();
}

// SIGTERM ends the service exactly like SIGINT: a request under way is
// finished, and the stopping lines appear in order.
TEST(DemoService, SigtermAndSigintShutDownGracefully) {
    for (auto [signal, name] : std::vector<std::pair<int, std::string>>{{SIGTERM, "terminated"}, {SIGINT, "interrupt"}}) {
        SCOPED_TRACE(name);
        demotest::DemoProcess demo;
        int port = veltra::testing::freeLoopbackPort();
        ASSERT_TRUE(demo.start({"-l", "0", "-p", std::to_string(port)}));
        ASSERT_TRUE(demo.waitForLine("server started listening on: 127.0.0.1:" + std::to_string(port)));
        rawhttp::Reply probe;
        // The log line alone does not prove that the port answers: PortInUseIsFatal finds it even
        // where listening fails. So a request is retried up to 200 times, 50 ms apart.
        for (int i = 0; i < 200 && probe.status != 200; ++i) {
            probe = rawhttp::get(port, "/slow?ms=0");
            if (probe.status != 200) std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(probe.status, 200);

        demo.signal(SIGHUP);
        // launch::async starts the request at once; a deferred one would not run until get(),
        // after the signal. Of its 1500 ms about 1200 remain when the signal arrives.
        auto slow = std::async(std::launch::async, [port] { return rawhttp::get(port, "/slow?ms=1500"); });
        std::this_thread::sleep_for(300ms);  // the request is under way
        EXPECT_TRUE(demo.alive());
        demo.signal(signal);
        EXPECT_EQ(slow.get().status, 200);
        EXPECT_EQ(demo.waitExit(30s), 0) << demo.log();

        std::string log = demo.log();
        // Each search starts where the last line was found, which checks the order. A missing line
        // leaves `pos` alone, so the lines after it are still looked for.
        std::size_t pos = 0;
        for (std::string line : {"| DEBUG | system call: " + name, std::string("| INFO  | stopping server"),
                                 std::string("| INFO  | server exited properly")}) {
            std::size_t found = log.find(line, pos);
            EXPECT_NE(found, std::string::npos) << line << "\n" << log;
            if (found != std::string::npos) pos = found;
        }
        EXPECT_NE(log.find("| INFO  | background task ended"), std::string::npos) << log;
        EXPECT_EQ(log.find("hangup"), std::string::npos) << log;
    }
}

// The request asks for 9000 ms and the signal comes about 300 ms into it, so it is still running
// when the shutdown limit expires. The stop then counts as failed: status 1 and no "exited
// properly" line.
TEST(DemoService, RequestOutlastingTheShutdownLimitIsFatal) {
    demotest::DemoProcess demo;
    int port = veltra::testing::freeLoopbackPort();
    ASSERT_TRUE(demo.start({"-p", std::to_string(port)}));
    ASSERT_TRUE(demo.waitForLine("server started listening on"));
    std::this_thread::sleep_for(300ms);
    rawhttp::Connection connection(port);
    ASSERT_TRUE(connection.send("GET /slow?ms=9000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::this_thread::sleep_for(300ms);
    demo.signal(SIGINT);
    EXPECT_EQ(demo.waitExit(30s), 1);
    EXPECT_NE(demo.log().find("| FATAL | server shutdown failed"), std::string::npos) << demo.log();
    EXPECT_EQ(demo.log().find("server exited properly"), std::string::npos) << demo.log();
}

TEST(DemoService, PortInUseIsFatal) {
    // The test occupies a port itself. sin_port stays 0, so the kernel picks a free one at bind,
    // and getsockname reads back which. The socket is closed only after the service has exited, so
    // the port is taken for the whole run.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    demotest::DemoProcess demo;
    EXPECT_EQ(demo.run({"-p", std::to_string(ntohs(address.sin_port))}), 1);
    ::close(fd);
    std::string log = demo.log();
    // This line is expected although listening fails, so it announces the attempt and not its
    // success.
    EXPECT_NE(log.find("server started listening on"), std::string::npos) << log;
    EXPECT_NE(log.find("| FATAL | listen failed error="), std::string::npos) << log;
}

}  // namespace
