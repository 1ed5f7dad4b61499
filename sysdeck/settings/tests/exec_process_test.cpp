/*
 * Runs real shell commands through ServiceUtilities and checks the exit status, the two collected
 * texts and how a time limit ends a command with its children. Commands that are to be stopped
 * print their shell's process id first, and groupIsGone uses that number to search /proc for
 * survivors. Upper time bounds are wide to allow for a slow machine, but stay below the 30 seconds
 * of the sleeps. The last test checks the fake commands themselves, which other tests rely on.
 */
#include "sysdeck/settings/ServiceUtilities.h"
#include "common/testing/FakeCommands.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <csignal>
#include <fstream>
#include <random>
#include <thread>

namespace veltra::qevo {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

// No living process (zombies waiting for their reaper do not count) is in
// the process group the command reported as its first output line.
bool groupIsGone(const std::string& output) {
    // $$ is the shell's process id and serves as the group id, which holds only while the command
    // leads a group of its own. stol throws on text without a number, so callers first assert that
    // there is output.
    const long group = std::stol(output.substr(0, output.find('\n')));
    const auto livingMembers = [group] {
        int living = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "stat");
            std::string stat;
            // Skips entries that are not processes, and processes that ended since the directory
            // was listed.
            if (!std::getline(in, stat)) continue;
            // pid (comm) state ppid pgrp ...; comm may hold blanks, so start after its ')'.
            std::istringstream fields(stat.substr(stat.rfind(')') + 1));
            char state = 0;
            long parent = 0;
            long pgrp = 0;
            // For "7 (a) b) S 1 7" the last ')' is the one before S, giving state S, parent 1 and
            // group 7. If reading fails, pgrp does not match a real group.
            fields >> state >> parent >> pgrp;
            living += pgrp == group && state != 'Z' && state != 'X' ? 1 : 0;
        }
        return living;
    };
    // The kernel may need a moment to finish what SIGKILL began.
    for (int i = 0; i < 250; ++i) {
        // 250 rounds of 20 ms allow about five seconds.
        if (livingMembers() == 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ExecProcess, ReturnsTheExitCodeAndBothTexts) {
    ServiceUtilities u;
    const ProcessResult result = u.execProcess("echo out; echo err >&2; exit 3", "", 10);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(result.error, "err\n");
}

TEST(ExecProcess, HonoursTheWorkingDirectory) {
    sysdecktest::TempTree tree(false);
    ServiceUtilities u;
    EXPECT_EQ(u.execProcess("pwd", tree.root(), 10).output, tree.root() + "\n");
    // A directory that cannot be entered must fail the command, not let it run somewhere else.
    EXPECT_NE(u.execProcess("pwd", tree.root() + "/missing", 10).exitStatus, 0);
}

TEST(ExecProcess, CapturesOneMebibyteByteExact) {
    sysdecktest::TempTree tree(false);
    // One mebibyte is far more than a pipe holds by default, so the reader has to empty both pipes
    // while the command runs; waiting for its end first would block both sides.
    std::string data(1024 * 1024, '\0');
    // The fixed seed gives the same bytes on each run, NUL bytes included.
    std::mt19937 random(7);
    for (char& c : data) c = static_cast<char>(random());
    const std::string file = tree.root() + "/data.bin";
    // The temporary stream is closed at the end of this statement, so the data is on file before
    // cat starts.
    std::ofstream(file, std::ios::binary) << data;
    ServiceUtilities u;
    const ProcessResult result = u.execProcess("cat " + quoteForShell(file) + "; cat " + quoteForShell(file) + " >&2", "", 30);
    EXPECT_EQ(result.exitStatus, 0);
    // Compared inside EXPECT_TRUE so that a failure prints the size, not a mebibyte of binary
    // data.
    EXPECT_TRUE(result.output == data) << result.output.size();
    EXPECT_TRUE(result.error == data) << result.error.size();
}

TEST(ExecProcess, TimeOutStopsTheWholeGroupAndReportsMinusOne) {
    ServiceUtilities u;
    const auto started = Clock::now();
    // One sleep runs in the background and one in the foreground; stopping the shell alone would
    // leave them behind.
    const ProcessResult result = u.execProcess("echo $$; sleep 30 & sleep 30", "", 2);
    const auto took = Clock::now() - started;
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 15s);
    ASSERT_FALSE(result.output.empty());
    EXPECT_TRUE(groupIsGone(result.output));
}

TEST(ExecProcess, ACommandIgnoringSigtermIsKilled) {
    ServiceUtilities u;
    const auto started = Clock::now();
    // Children inherit an ignored signal, so the sleeps disregard SIGTERM as well and only SIGKILL
    // ends the group.
    const ProcessResult result = u.execProcess("trap '' TERM; echo $$; sleep 30; sleep 30", "", 1);
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_LT(Clock::now() - started, 20s);
    ASSERT_FALSE(result.output.empty());
    EXPECT_TRUE(groupIsGone(result.output));
}

TEST(ExecProcess, TimeOutZeroStopsACommandThatHasNotEnded) {
    ServiceUtilities u;
    const auto started = Clock::now();
    // Zero means no waiting time, not an unlimited one.
    EXPECT_EQ(u.execProcess("sleep 30", "", 0).exitStatus, -1);
    EXPECT_LT(Clock::now() - started, 15s);
}

TEST(ExecProcess, EarlyClosedOrFloodedOutputDoesNotHangTheReader) {
    ServiceUtilities u;
    // Both pipes reach their end a second before the shell exits, so end of file must not be taken
    // for the end of the command; status 4 is still to come.
    const ProcessResult closed = u.execProcess("exec >&- 2>&-; sleep 1; exit 4", "", 20);
    EXPECT_EQ(closed.exitStatus, 4);
    const auto started = Clock::now();
    const ProcessResult flood = u.execProcess("while :; do echo flood; echo flood >&2; done", "", 1);
    EXPECT_EQ(flood.exitStatus, -1);
    EXPECT_LT(Clock::now() - started, 20s);
    EXPECT_EQ(flood.output.substr(0, 12), "flood\nflood\n");
    // A background job that keeps the pipes open is cut off, not waited for.
    const auto background = Clock::now();
    // The sleep inherits both pipes and would hold them open for 30 seconds after the shell has
    // exited with 0.
    EXPECT_EQ(u.execProcess("sleep 30 & exit 0", "", 10).exitStatus, 0);
    EXPECT_LT(Clock::now() - background, 20s);
}

TEST(ExecProcess, CallbacksDecideWhatIsCollected) {
    ServiceUtilities u;
    // A callback gets the new chunk and the text so far, and what it leaves in that text becomes
    // the result. The second one adds nothing, so error stays empty.
    const ProcessResult result = u.execProcessWithCallbacks(
        "echo one; echo two >&2", "", 10, [](const std::string& chunk, std::string& all) { all += "[" + chunk + "]"; },
        [](const std::string&, std::string&) {});
    EXPECT_EQ(result.output, "[one\n]");
    EXPECT_EQ(result.error, "");
}

TEST(ExecProcess, ManyCommandsAtOnce) {
    ServiceUtilities u;
    std::vector<std::thread> threads;
    std::vector<ProcessResult> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // i is captured by value because the loop goes on changing it. The results were sized
        // beforehand, so each thread writes to an element of its own that does not move.
        threads.emplace_back([&, i] { results[i] = u.execProcess("echo " + std::to_string(i), "", 20); });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].exitStatus, 0);
        EXPECT_EQ(results[i].output, std::to_string(i) + "\n");
    }
}

TEST(FakeCommands, SudoRunsOnlyFakesAndEveryCallIsRecorded) {
    sysdecktest::TempTree tree(false);
    veltra::testing::FakeCommands fakes(tree.root() + "/fakes");
    fakes.usePath();
    fakes.add("timedatectl", "Timezone=Europe/Berlin\n", 0);
    fakes.add("hostnamectl", "", 1, "Access denied\n");
    ServiceUtilities u;

    const ProcessResult shown = u.execProcess("sudo -n timedatectl show " + quoteForShell("a b'$(x)"), "", 10);
    EXPECT_EQ(shown.exitStatus, 0);
    EXPECT_EQ(shown.output, "Timezone=Europe/Berlin\n");
    // The full path still ends at the fake hostnamectl, as its exit code and error text show.
    const ProcessResult denied = u.execProcess("sudo -n /usr/bin/hostnamectl set-hostname gw", "", 10);
    EXPECT_EQ(denied.exitStatus, 1);
    EXPECT_EQ(denied.error, "Access denied\n");
    EXPECT_EQ(u.execProcess("echo data | timedatectl read", "", 10).exitStatus, 0);
    // Something that is not faked never runs through the fake sudo.
    EXPECT_EQ(u.execProcess("sudo -n reboot", "", 10).exitStatus, 127);

    using Argv = std::vector<std::string>;
    EXPECT_EQ(fakes.calls("timedatectl"), (std::vector<Argv>{{"show", "a b'$(x)"}, {"read"}}));
    EXPECT_EQ(fakes.calls("hostnamectl"), (std::vector<Argv>{{"set-hostname", "gw"}}));
    EXPECT_EQ(fakes.calls("sudo"), (std::vector<Argv>{{"-n", "timedatectl", "show", "a b'$(x)"},
                                                       {"-n", "/usr/bin/hostnamectl", "set-hostname", "gw"},
                                                       {"-n", "reboot"}}));
    EXPECT_EQ(fakes.input("timedatectl"), "data\n");
}

}  // namespace
}  // namespace veltra::qevo
