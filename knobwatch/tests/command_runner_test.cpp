#include "knobwatch/Pattern.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

// How an action's command ended reads as in the other programs.
TEST(KnobwatchCommandRunner, SaysHowTheCommandEnded) {
    const knob::CommandRunner run = knob::processRunner(5000ms);
    const struct {
        const char* script;
        int exitStatus;
        const char* error;
    } cases[] = {
        {"exit 0", 0, ""},
        {"exit 3", 3, "exit status 3"},
        {"kill -KILL $$", SIGKILL, "signal: Killed"},
    };
    for (const auto& c : cases) {
        const knob::CommandOutcome outcome = run({"/bin/sh", "-c", c.script});
        EXPECT_EQ(outcome.result.exitStatus, c.exitStatus) << c.script;
        EXPECT_EQ(proc::failure(outcome.result).value_or(""), c.error) << c.script;
    }
}

// Of a command that writes without end the runner keeps the last 64 KiB, from a
// whole character on, and counts what it cut.
TEST(KnobwatchCommandRunner, KeepsTheLastPartOfALongOutputAndSaysHowMuchWasCut) {
    const knob::CommandRunner run = knob::processRunner(60000ms);
    const struct {
        const char* script;
        std::size_t written;
        std::size_t kept;
        const char* ending;
    } cases[] = {
        {"head -c 20000000 /dev/zero | tr '\\0' x; echo END", 20000004, 65536, "xxEND\n"},
        // Two-byte characters at odd offsets, and the cut at an even one: inside a character.
        {"printf a; yes \xc3\xa9 | head -n 40000 | tr -d '\\n'; printf z", 80002, 65535, "\xc3\xa9\xc3\xa9z"},
        {"printf short", 5, 5, "short"},
    };
    for (const auto& c : cases) {
        const knob::CommandOutcome outcome = run({"/bin/sh", "-c", c.script});
        const std::string& output = outcome.result.output;
        EXPECT_EQ(outcome.result.exitStatus, 0) << c.script << ": " << proc::failure(outcome.result).value_or("");
        EXPECT_EQ(output.size(), c.kept) << c.script;
        EXPECT_EQ(outcome.outputCut, c.written - c.kept) << c.script;
        EXPECT_TRUE(output.ends_with(c.ending)) << c.script;
        EXPECT_NE(static_cast<unsigned char>(output.front()) & 0xC0, 0x80) << c.script;
    }
}

}  // namespace
