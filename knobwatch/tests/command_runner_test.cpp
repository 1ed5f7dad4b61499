/*
 * Runs three one-line shell scripts through the runner made by processRunner and checks the exit
 * code and error text of each outcome.
 */
#include "knobwatch/Pattern.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// How an action's command ended reads as in the other programs.
TEST(KnobwatchCommandRunner, SaysHowTheCommandEnded) {
    const knob::CommandRunner run = knob::processRunner(5000ms);
    // A command ended by a signal has no exit status of its own, so the last case expects -1 and
    // the signal's name.
    const struct {
        const char* script;
        int exitCode;
        const char* error;
    } cases[] = {
        {"exit 0", 0, ""},
        {"exit 3", 3, "exit status 3"},
        {"kill -KILL $$", -1, "signal: Killed"},
    };
    for (const auto& c : cases) {
        const knob::CommandOutcome outcome = run({"/bin/sh", "-c", c.script});
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.script;
        EXPECT_EQ(outcome.error, c.error) << c.script;
    }
}

}  // namespace
