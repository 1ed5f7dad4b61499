#pragma once

#include "knobwatch/Config.h"
#include "knobwatch/Led.h"
#include "knobwatch/PressTimer.h"

#include "common/process/ChildProcess.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace knob {

// Of a command's output the daemon keeps this much, the end of it: where a
// command failed is what its last lines tell.
inline constexpr std::size_t kKeptOutput = 64 * 1024;

struct CommandOutcome {
    // Its output holds standard output and error together, at most the last
    // kKeptOutput bytes; proc::failure says why the command failed.
    proc::Result result;
    std::size_t outputCut = 0;  // how many bytes of output came before those kept
    bool stopped = false;  // ended (or never started) because the daemon is stopping
};

// Runs a program with its arguments, without a shell.
using CommandRunner = std::function<CommandOutcome(const std::vector<std::string>& argv)>;

// The process group of the configured command that runs now, so that a stop of
// the daemon ends it with everything it started.
class CommandGroup {
public:
    // False once the daemon is stopping: no command starts any more.
    bool mayStart() const;
    void started(pid_t group);
    void ended();
    bool stopping() const;
    // From now on nothing starts; a running group gets SIGTERM, and SIGKILL when
    // it has not ended within `grace`. Returns once it has ended or was killed.
    void stop(Millis grace);

private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    pid_t group_ = 0;
    bool stopping_ = false;
};

// The runner the daemon uses: a command that hangs is ended after `timeout`;
// with a `group`, its stop ends the command too.
CommandRunner processRunner(Millis timeout, CommandGroup* group = nullptr);

// Logs and runs a configured command line (split at single spaces).
CommandOutcome triggerAction(const CommandRunner& runner, const std::string& commandLine);

// Lights the success LED for exit status 0, the failure LED otherwise, for `time`.
void signalResult(ILed& success, ILed& failure, Millis time, int exitStatus);

struct Leds {
    ILed& success;
    ILed& failure;
    ILed& ssh;
    ILed& reset;
};

// What each classified press does: counts short presses, arms the SSH
// activation after five, runs the chosen action and shows its outcome.
class Pattern {
public:
    Pattern(Config config, Leds leds, ITimeout& timeout, Millis resultTime, CommandRunner runner,
            std::string rebootCommand = "/usr/sbin/reboot");

    // Returns whether a command ran (and so time passed in which presses went unseen).
    bool handle(PressClass press, std::uint8_t& shortPressCount);

    // A press whose release could not be read: switch off what its timers lit
    // and forget the count, without running anything.
    void abandon(PressClass press, std::uint8_t& shortPressCount);

private:
    void handleNone(std::uint8_t& count);
    void handleActivateSsh(std::uint8_t& count);
    bool handleConfirming(std::uint8_t& count);
    bool handleReset(const Action& action);
    void runAction(const Action& action, ILed& progressLed, bool logOutputOnError);

    Config config_;
    Leds leds_;
    ITimeout& timeout_;
    Millis resultTime_;
    CommandRunner runner_;
    std::string rebootCommand_;
};

}  // namespace knob
