#include "common/process/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Uses the steady clock, so a change of the system time during `body` cannot distort the limits
// checked against the result.
double secondsOf(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A killed process may linger as a zombie until its new parent reaps it.
bool processAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    // The state letter follows the program name, which stands in parentheses and may itself hold
    // blanks or ')', so the search is for the last ')'. In "42 (sh) S 1" that is index 6 minus
    // one, and the letter sits two places further on.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

TEST(ChildProcess, CapturesBothStreamsAndTheExitCode) {
    const auto result = proc::run(proc::Command::shell("echo out; echo err >&2; exit 3"));
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(result.error, "err\n");
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.startError.empty());
}

TEST(ChildProcess, ArgumentsReachTheProgramUninterpreted) {
    proc::Command command;
    // printf reuses its format for each remaining argument, so four arguments give four pieces
    // ending in '|'. A shell in between would have run $(id) and expanded the star.
    command.argv = {"printf", "%s|", "a b", "$(id)", "; rm -rf /", "*"};
    const auto result = proc::run(command);
    EXPECT_EQ(result.output, "a b|$(id)|; rm -rf /|*|");
    EXPECT_EQ(result.exitStatus, 0);
}

TEST(ChildProcess, RunsInTheGivenWorkingDirectory) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array; afterwards it
    // holds the real path.
    char pattern[] = "/tmp/childprocXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    proc::Command command;
    command.argv = {"pwd"};
    command.workingDirectory = pattern;
    const auto result = proc::run(command);
    EXPECT_EQ(result.output, std::string(pattern) + "\n");
    std::filesystem::remove_all(pattern);
}

TEST(ChildProcess, MissingProgramIsReportedNotThrown) {
    proc::Command command;
    command.argv = {"/nonexistent/program"};
    const auto result = proc::run(command);
    EXPECT_FALSE(result.startError.empty());
    EXPECT_EQ(result.exitStatus, -1);
    // A command with an empty argv has nothing to start and must be reported the same way.
    EXPECT_FALSE(proc::run(proc::Command{}).startError.empty());
}

TEST(ChildProcess, TimeOutStopsTheWholeGroup) {
    // The shell starts a grandchild and reports its pid; the stop must reach it too.
    auto command = proc::Command::shell("sleep 30 & echo $!; wait");
    command.timeout = 300ms;
    proc::Result result;
    const double took = secondsOf([&] { result = proc::run(command); });
    EXPECT_TRUE(result.timedOut);
    // A failed start also gives -1; timedOut and startError tell the two cases apart.
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_LT(took, 3.0);
    // stoi stops at the newline after the pid. It throws when the output is empty, so this also
    // needs the output written before the time-out to be kept.
    const pid_t grandchild = std::stoi(result.output);
    // The signal takes effect asynchronously, so the grandchild gets up to 100 waits of 10 ms,
    // about one second, to disappear.
    for (int i = 0; i < 100 && processAlive(grandchild); ++i) {
        ::usleep(10000);
    }
    EXPECT_FALSE(processAlive(grandchild));
}

TEST(ChildProcess, ACommandIgnoringTheStopSignalIsKilledAfterTheDrainLimit) {
    // An ignored signal stays ignored in programs the shell starts, so SIGTERM ends neither the
    // loop nor its sleep; only SIGKILL can.
    auto command = proc::Command::shell("trap '' TERM; echo started; while :; do sleep 0.05; done");
    command.timeout = 200ms;
    command.drainLimit = 300ms;
    proc::Result result;
    const double took = secondsOf([&] { result = proc::run(command); });
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_EQ(result.output, "started\n");
    EXPECT_LT(took, 3.0);
}

TEST(ChildProcess, ABackgroundJobHoldingThePipeDoesNotHangTheCaller) {
    // The background sleep inherits the write end of the output pipe. After the shell has exited,
    // end of file would still not come for 30 seconds, so the drain limit has to end the reading.
    auto command = proc::Command::shell("sleep 30 & echo done");
    command.drainLimit = 200ms;
    proc::Result result;
    const double took = secondsOf([&] { result = proc::run(command); });
    EXPECT_EQ(result.output, "done\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_LT(took, 3.0);
}

TEST(ChildProcess, SignalledExitGivesTheRawWaitStatus) {
    const auto result = proc::run(proc::Command::shell("kill -KILL $$"));
    // In a raw wait status the low seven bits hold the terminating signal, so a kill by signal 9
    // reads as 9, the same number as the plain exit code below.
    EXPECT_EQ(result.exitStatus, SIGKILL);
    EXPECT_EQ(result.termSignal, SIGKILL);
    EXPECT_FALSE(result.timedOut);
    // An exit code of the same number is told apart by the signal field.
    const auto exited = proc::run(proc::Command::shell("exit 9"));
    EXPECT_EQ(exited.exitStatus, 9);
    EXPECT_EQ(exited.termSignal, 0);
}

TEST(ChildProcess, CommandLinesSplitAtEverySingleBlank) {
    using Pieces = std::vector<std::string>;
    // Two blanks in a row enclose an empty piece, and a trailing blank leaves one at the end.
    // Quotes have no special meaning, so 'a b' is split too.
    EXPECT_EQ(proc::splitCommandLine("/bin/x a  b"), (Pieces{"/bin/x", "a", "", "b"}));
    EXPECT_EQ(proc::splitCommandLine("/bin/x"), (Pieces{"/bin/x"}));
    EXPECT_EQ(proc::splitCommandLine("/bin/x "), (Pieces{"/bin/x", ""}));
    EXPECT_EQ(proc::splitCommandLine(""), (Pieces{""}));
    EXPECT_EQ(proc::splitCommandLine("systemctl restart  'a b'"), (Pieces{"systemctl", "restart", "", "'a", "b'"}));
}

// One wording for how a command ended, whichever program reports it.
TEST(ChildProcess, EndTextNamesTheExitCodeOrTheSignal) {
    const std::pair<const char*, const char*> cases[] = {
        {"exit 0", ""},
        {"exit 3", "exit status 3"},
        {"exit 9", "exit status 9"},
        {"kill -KILL $$", "signal: Killed"},
        {"kill -TERM $$", "signal: Terminated"},
        {"kill -SEGV $$", "signal: Segmentation fault"},
    };
    for (const auto& [line, text] : cases) {
        EXPECT_EQ(proc::endText(proc::run(proc::Command::shell(line))), text) << line;
    }
}

// Why a run failed, however it failed; nothing for a run that succeeded.
TEST(ChildProcess, FailureSaysWhyTheRunDidNotSucceed) {
    const auto failureOf = [](const proc::Command& command) { return proc::failure(proc::run(command)); };
    EXPECT_EQ(failureOf(proc::Command::shell("exit 0")), std::nullopt);
    EXPECT_EQ(failureOf(proc::Command::shell("exit 3")), "exit status 3");
    EXPECT_EQ(failureOf(proc::Command::shell("kill -KILL $$")), "signal: Killed");
    proc::Command missing;
    missing.argv = {"/nonexistent/program"};
    EXPECT_EQ(failureOf(missing), "/nonexistent/program: No such file or directory");
    proc::Command slow = proc::Command::shell("sleep 30");
    slow.timeout = 300ms;
    EXPECT_EQ(failureOf(slow), "command did not end within 300 ms and was stopped");
    proc::Result lost;
    lost.statusLost = true;
    EXPECT_EQ(proc::failure(lost), "exit status unknown");
}

TEST(ChildProcess, CallbacksDecideWhatIsCollected) {
    auto command = proc::Command::shell("printf 'a\\nb\\n'; printf 'x' >&2");
    std::string seen;
    // How the bytes are divided into chunks is not fixed: both lines may come in one chunk or in
    // two. So the test compares the joined text in `seen` but only the first character of the
    // collected output.
    command.onOutput = [&](std::string_view chunk, std::string& collected) {
        seen.append(chunk);
        collected.append("[").append(chunk).append("]");
    };
    // Appends nothing, so the error text stays empty although the command wrote an x.
    command.onError = [](std::string_view, std::string&) {};
    const auto result = proc::run(command);
    EXPECT_EQ(seen, "a\nb\n");
    EXPECT_EQ(result.output.front(), '[');
    EXPECT_TRUE(result.error.empty());
}

TEST(ChildProcess, LargeOutputIsCapturedCompletely) {
    // Far more than a pipe holds by default on Linux, so the output must be read while the command
    // is still running; waiting for the exit first would block both sides.
    const auto result = proc::run(proc::Command::shell("head -c 1000000 /dev/zero | tr '\\0' 'x'"));
    EXPECT_EQ(result.output.size(), 1000000u);
    EXPECT_EQ(result.exitStatus, 0);
}

// A background job of the command writes on after the command has ended:
// that is output too, and it is read as long as it keeps coming, well beyond
// the drain limit; a reader kept from running for a while is no different.
TEST(ChildProcess, OutputAJobWritesAfterTheCommandEndedIsReadWhileItKeepsComing) {
    // 20 pieces 0.1 s apart: about 2 s of writing, with pauses far below the limit even on a busy machine.
    auto command = proc::Command::shell(
        "(for i in $(seq 20); do head -c 5000 /dev/zero | tr '\\0' x; sleep 0.1; done) & exit 0");
    command.drainLimit = 1s;
    const auto result = proc::run(command);
    EXPECT_EQ(result.output.size(), 100000u);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_FALSE(result.timedOut);
}

// A job that writes for ever is stopped at the time-out, and output cut
// there is never reported as a command that succeeded.
TEST(ChildProcess, OutputStillComingAtTheTimeOutIsCutAndReportedAsTimedOut) {
    auto command = proc::Command::shell("(while :; do echo x; sleep 0.01; done) & exit 0");
    command.timeout = 1s;
    command.drainLimit = 300ms;
    proc::Result result;
    const double took = secondsOf([&] { result = proc::run(command); });
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_FALSE(result.output.empty());
    EXPECT_LT(took, 4.0);
}

// A process started with SIGCHLD ignored (a supervisor's setting is inherited)
// has its children reaped by the system, which keeps no exit status: a failed
// or killed command must not then be reported as one that succeeded.
TEST(ChildProcess, WithChildSignalsIgnoredNoCommandIsReportedAsSucceeded) {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before{};
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
    for (const char* line : {"exit 3", "kill -KILL $$", "echo out; exit 0"}) {
        SCOPED_TRACE(line);
        const auto result = proc::run(proc::Command::shell(line));
        EXPECT_NE(result.exitStatus, 0);
        EXPECT_TRUE(result.statusLost);
        EXPECT_EQ(proc::endText(result), "exit status unknown");
        EXPECT_FALSE(result.timedOut);
    }
    // The output is still read to its end.
    const auto large = proc::run(proc::Command::shell("head -c 1000000 /dev/zero | tr '\\0' 'x'"));
    EXPECT_EQ(large.output.size(), 1000000u);
    ::sigaction(SIGCHLD, &before, nullptr);
    EXPECT_EQ(proc::run(proc::Command::shell("exit 3")).exitStatus, 3);
}

TEST(ChildProcess, InputReachesTheCommandExactlyThenEndOfInput) {
    proc::Command command;
    command.argv = {"/bin/sh", "-c", "od -An -c; echo end"};
    command.input = std::string("k\ny");
    const auto result = proc::run(command);
    EXPECT_EQ(result.exitStatus, 0);
    // od -c pads each byte to four columns and shows the newline as a backslash and n. The "end"
    // checked next is printed only once od has seen the end of its input.
    EXPECT_NE(result.output.find("k  \\n   y"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("end"), std::string::npos);

    proc::Command threeBytes;
    threeBytes.argv = {"/bin/sh", "-c", "wc -c"};
    threeBytes.input = std::string("abc");
    // Exactly three bytes: no newline or terminator is added to the input.
    EXPECT_EQ(proc::run(threeBytes).output, "3\n");
}

TEST(ChildProcess, InputTheCommandNeverReadsNeitherHangsNorKillsTheCaller) {
    proc::Command command;
    command.argv = {"/bin/true"};
    // The command exits without reading, so writing meets a closed pipe. By default that raises
    // SIGPIPE, which would end the test process itself.
    command.input = std::string(1 << 20, 'x');  // more than a pipe holds
    EXPECT_EQ(proc::run(command).exitStatus, 0);
}

TEST(ChildProcess, MergedStreamsKeepTheOrderWritten) {
    proc::Command command;
    // With a pipe for each stream the relative order of the writes would be lost; the expected
    // text needs both streams to share one.
    command.argv = {"/bin/sh", "-c", "echo one; echo two >&2; echo three"};
    command.mergeErrorIntoOutput = true;
    const auto result = proc::run(command);
    EXPECT_EQ(result.output, "one\ntwo\nthree\n");
    EXPECT_EQ(result.error, "");
}
