// The shared test helpers: what other programs' tests lean on when they judge a fault.

#include "common/testing/Eventually.h"
#include "common/testing/FakeCommands.h"
#include "common/testing/SpawnedProcess.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace veltra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FakeCommandCalls, EveryArgumentStaysWholeSoASplitPathIsToldFromOne) {
    TempDir dir("fake-commands");
    FakeCommands fakes(dir / "bin");
    fakes.add("chmod");
    proctest::SpawnedProcess call;
    const auto run = [&](const std::vector<std::string>& args) {
        // ASSERT_* needs a function returning void and leaves only this lambda, so after a failed
        // run the later ones still start.
        ASSERT_TRUE(call.start(fakes.program("chmod"), args));
        ASSERT_EQ(call.waitForExit(10s), 0);
    };
    run({"600", "/srv/a key"});
    run({"600", "/srv/a", "key"});
    // An empty argument, a tab, a line feed and a glob character would each be lost or altered by
    // a record split on white space or expanded by a shell.
    run({"", "tab\there", "new\nline", "*"});
    run({});
    EXPECT_EQ(fakes.calls("chmod"), (std::vector<Argv>{{"600", "/srv/a key"},
                                                       {"600", "/srv/a", "key"},
                                                       {"", "tab\there", "new\nline", "*"},
                                                       {}}));
}

TEST(FakeCommandCalls, SudoRecordsItsCallAndRunsTheFakeItNamesOr127) {
    TempDir dir("fake-sudo");
    FakeCommands fakes(dir / "bin");
    // This fake prints "done\n" and exits with 3, a status that can be told from both success and
    // the 127 expected below.
    fakes.add("hostname", "done\n", 3);
    proctest::SpawnedProcess call;
    // To reach the fake, sudo has to pass over the option and the assignment and reduce
    // /usr/bin/hostname to its last component; "a b" is then all that hostname records.
    ASSERT_TRUE(call.start(fakes.program("sudo"), {"-n", "LANG=C", "/usr/bin/hostname", "a b"}, {}, (dir / "out").string()));
    EXPECT_EQ(call.waitForExit(10s), 3);
    EXPECT_EQ(readFile(dir / "out"), "done\n");
    // No fake named reboot was added, so the status is 127, yet sudo's own record still gains this
    // call.
    ASSERT_TRUE(call.start(fakes.program("sudo"), {"-n", "reboot"}));
    EXPECT_EQ(call.waitForExit(10s), 127);
    EXPECT_EQ(fakes.calls("sudo"), (std::vector<Argv>{{"-n", "LANG=C", "/usr/bin/hostname", "a b"}, {"-n", "reboot"}}));
    EXPECT_EQ(fakes.calls("hostname"), (std::vector<Argv>{{"a b"}}));
}

TEST(FakeCommandCalls, ARecordCutShortIsAnErrorNotAShorterCall) {
    TempDir dir("fake-records");
    // The count says two arguments but only "a" follows. The explicit length of 4 keeps the
    // embedded NULs, at which a plain literal would end.
    writeFile(dir / "x.calls", std::string("2\0a\0", 4));
    EXPECT_THROW(FakeCommands::readCalls(dir / "x.calls"), std::runtime_error);
    // Here the count matches, but the argument lacks its closing NUL, so "a" could be the start of
    // a longer one.
    writeFile(dir / "y.calls", std::string("1\0a", 3));
    EXPECT_THROW(FakeCommands::readCalls(dir / "y.calls"), std::runtime_error);
    // A file that does not exist means no calls, not an error.
    EXPECT_TRUE(FakeCommands::readCalls(dir / "missing.calls").empty());
}

TEST(TemporaryDirectory, IsPrivateAndGoesWithEverythingInItEvenLockedSubdirectories) {
    fs::path kept;
    {
        // The inner scope ends before the checks below, so the destructor has already run when
        // they look; `kept` outlives it.
        TempDir dir("temp-dir");
        kept = dir.path();
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        writeFile(dir / "a/b/c.txt", "text");
        EXPECT_EQ(readFile(dir / "a/b/c.txt"), "text");
        // The link tests that removal does not follow it. The modes set next stop b from being
        // listed and a from losing entries until the owner's rights are restored.
        fs::create_symlink("/", dir / "a/root-link");
        ::chmod((dir / "a/b").c_str(), 0);
        ::chmod((dir / "a").c_str(), 0500);
    }
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::exists("/"));
}

TEST(Eventually, HoldsOnceTheConditionDoesAndGivesUpAtTheDeadline) {
    std::atomic<int> polls{0};
    EXPECT_TRUE(eventually([&] { return ++polls >= 3; }, 10s, 1ms));
    // The condition first holds on the third poll; a count of exactly 3 also shows that it is not
    // called again afterwards.
    EXPECT_EQ(polls.load(), 3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(eventually([] { return false; }, 50ms));
    // Only the lower bound is checked, since a busy machine may overrun the deadline by any
    // amount.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(SpawnedChild, StartsWithNoSignalBlockedAndIsReapedWithItsStatus) {
    // A test thread that waits for SIGTERM blocks it; the child must still die of it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
    proctest::SpawnedProcess sleeper;
    // The result is kept rather than asserted here, because a failing ASSERT would return with
    // SIGTERM still blocked in the test's thread.
    const bool started = sleeper.start("sleep", {"30"});
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(started);
    sleeper.send(SIGTERM);
    const std::optional<int> status = sleeper.waitForStatus(10s);
    ASSERT_TRUE(status);
    // The status is in the raw form of waitpid, which tells death by a signal from an exit.
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_FALSE(sleeper.running());

    TempDir dir("spawned");
    proctest::SpawnedProcess shell;
    // Each stream gets its own text and file, so swapped or merged redirections would show.
    ASSERT_TRUE(shell.start("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}, {}, (dir / "out").string(),
                            (dir / "err").string()));
    EXPECT_EQ(shell.waitForExit(10s), 4);
    EXPECT_EQ(readFile(dir / "out"), "out\n");
    EXPECT_EQ(readFile(dir / "err"), "err\n");
}

}  // namespace
}  // namespace veltra::testing
