#include "knobwatch/Pattern.h"

#include "common/process/ChildProcess.h"
#include "knobwatch/Log.h"

#include <csignal>
#include <string_view>
#include <thread>

namespace knob {
namespace {

constexpr std::uint8_t kArmedCount = 5;

// The end of a stream of output: the last `limit` bytes, starting at a whole
// UTF-8 character, and how many bytes came before them.
class OutputTail {
public:
    explicit OutputTail(std::size_t limit) : limit_(limit) {}

    void append(std::string_view chunk) {
        text_.append(chunk);
        // Cut in steps of at least `limit`, so each byte is moved about once.
        if (text_.size() > 2 * limit_) {
            cutTo(limit_);
        }
    }

    std::string take(std::size_t& cut) {
        cutTo(limit_);
        if (cut_ > 0) {
            // Never half a character at the start.
            std::size_t skip = 0;
            while (skip < 3 && skip < text_.size() && (static_cast<unsigned char>(text_[skip]) & 0xC0) == 0x80) {
                ++skip;
            }
            text_.erase(0, skip);
            cut_ += skip;
        }
        cut = cut_;
        return std::move(text_);
    }

private:
    void cutTo(std::size_t size) {
        if (text_.size() > size) {
            cut_ += text_.size() - size;
            text_.erase(0, text_.size() - size);
        }
    }

    std::size_t limit_;
    std::string text_;
    std::size_t cut_ = 0;
};

}  // namespace

bool CommandGroup::mayStart() const {
    std::lock_guard lock(mutex_);
    return !stopping_;
}

bool CommandGroup::stopping() const { return !mayStart(); }

void CommandGroup::started(pid_t group) {
    std::lock_guard lock(mutex_);
    group_ = group;
    if (stopping_) {
        // The stop came between the check and the start: nothing to wind down yet.
        ::kill(-group_, SIGKILL);
    }
}

void CommandGroup::ended() {
    {
        std::lock_guard lock(mutex_);
        group_ = 0;
    }
    ended_.notify_all();
}

void CommandGroup::stop(Millis grace) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    if (group_ == 0) {
        return;
    }
    // The runner reaps the leader only after the group has ended, so the group id
    // is still this command's while it is signalled here.
    ::kill(-group_, SIGTERM);
    if (!ended_.wait_for(lock, grace, [this] { return group_ == 0; })) {
        ::kill(-group_, SIGKILL);
    }
}

CommandRunner processRunner(Millis timeout, CommandGroup* group) {
    return [timeout, group](const std::vector<std::string>& argv) {
        CommandOutcome outcome;
        if (group != nullptr && !group->mayStart()) {
            outcome.result.startError = "not started";
            outcome.stopped = true;
            return outcome;
        }
        proc::Command command;
        command.argv = argv;
        // Run the very file the configuration check looked at, not a namesake
        // found in the search path.
        if (!command.argv.empty() && command.argv[0].find('/') == std::string::npos) {
            command.argv[0] = "./" + command.argv[0];
        }
        command.timeout = timeout;
        // One text in the order the command wrote it, as far as the pipes tell;
        // a command that writes without end holds no more memory than its tail.
        command.mergeErrorIntoOutput = true;
        OutputTail tail(kKeptOutput);
        command.onOutput = [&tail](std::string_view chunk, std::string&) { tail.append(chunk); };
        if (group != nullptr) {
            command.onStarted = [group](pid_t pid) { group->started(pid); };
        }
        outcome.result = proc::run(command);
        if (group != nullptr) {
            group->ended();
            outcome.stopped = group->stopping();
        }
        outcome.result.output = tail.take(outcome.outputCut);
        return outcome;
    };
}

CommandOutcome triggerAction(const CommandRunner& runner, const std::string& commandLine) {
    logf("Command {} will be triggered\n", quoted(commandLine));
    return runner(proc::splitCommandLine(commandLine));
}

void signalResult(ILed& success, ILed& failure, Millis time, int exitStatus) {
    ILed& led = exitStatus == 0 ? success : failure;
    led.start(0);
    std::this_thread::sleep_for(time);
    led.stop();
}

Pattern::Pattern(Config config, Leds leds, ITimeout& timeout, Millis resultTime, CommandRunner runner,
                 std::string rebootCommand)
    : config_(std::move(config)),
      leds_(leds),
      timeout_(timeout),
      resultTime_(resultTime),
      runner_(std::move(runner)),
      rebootCommand_(std::move(rebootCommand)) {}

bool Pattern::handle(PressClass press, std::uint8_t& count) {
    switch (press) {
    case PressClass::None: handleNone(count); return false;
    case PressClass::Short: handleActivateSsh(count); return false;
    case PressClass::Confirmation: return handleConfirming(count);
    case PressClass::NetworkReset:
        logf("Long button press detected (>{}ms ... <{}ms)\n", 10000, 20000);
        count = 0;
        return handleReset(config_.actions[kNetworkReset]);
    case PressClass::FactoryReset:
        logf("Extra button press detected (>{}ms)\n", 20000);
        count = 0;
        return handleReset(config_.actions[kFactoryReset]);
    }
    return false;
}

void Pattern::abandon(PressClass press, std::uint8_t& count) {
    // No handler runs for an abandoned press, so the LED that it would have switched off is
    // stopped here: the reset LED for the two long classes, the SSH LED when five short presses
    // had already set it blinking.
    if (press == PressClass::NetworkReset || press == PressClass::FactoryReset) {
        leds_.reset.stop();
    } else if (count == kArmedCount && (press == PressClass::Short || press == PressClass::Confirmation)) {
        leds_.ssh.stop();
    }
    count = 0;
}

void Pattern::handleNone(std::uint8_t& count) {
    logLine("Button press detected which corresponds to no pattern");
    count = 0;
    logLine("No action will be triggered!");
}

void Pattern::handleActivateSsh(std::uint8_t& count) {
    logf("Short button press detected (<{}ms)\n", 2000);
    // Presses 1 to 4 only restart the timeout. The fifth also starts the SSH LED blinking at 1 Hz
    // and arms the confirmation; a sixth clears the count and puts the LED out.
    ++count;
    if (count == kArmedCount) {
        logLine("Button pressed 5 times shortly");
        leds_.ssh.start(1);
    }
    if (count <= kArmedCount) {
        timeout_.start(count);
    } else {
        logLine("Button pressed more than 5 times shortly");
        count = 0;
        leds_.ssh.stop();
    }
}

bool Pattern::handleConfirming(std::uint8_t& count) {
    logLine("Button press confirmation detected");
    bool ran = false;
    // A confirmation acts only at exactly five; after three short presses, say, it just clears the
    // count and returns false.
    if (count == kArmedCount) {
        const Action& action = config_.actions[kActivateSsh];
        if (action.enabled) {
            runAction(action, leds_.ssh, false);
            ran = true;
        } else {
            logLine("Action is not enabled!");
            leds_.ssh.stop();
        }
    }
    count = 0;
    return ran;
}

bool Pattern::handleReset(const Action& action) {
    if (!action.enabled) {
        logLine("Action is not enabled!");
        leds_.reset.stop();
        return false;
    }
    runAction(action, leds_.reset, true);
    return true;
}

void Pattern::runAction(const Action& action, ILed& progressLed, bool logOutputOnError) {
    const CommandOutcome outcome = triggerAction(runner_, action.cmd);
    const std::string error = proc::failure(outcome.result).value_or("");
    const std::string& output = outcome.result.output;
    if (outcome.stopped) {
        logf("Command {} was ended as knobwatch stops ({})\n", quoted(action.cmd), error);
    } else if (!error.empty()) {
        logf("Error occured while executing the command {}\n", quoted(action.cmd));
        logf("{}\n", error);
    }
    if (error.empty() || logOutputOnError || outcome.stopped) {
        if (outcome.outputCut > 0) {
            logf("Output (the first {} bytes cut, the last {} kept):\n{}", outcome.outputCut, output.size(), output);
        } else {
            logf("Output:\n{}", output);
        }
    }
    progressLed.stop();
    if (outcome.stopped) {
        return;  // no result to show and no reboot: the daemon ends
    }
    signalResult(leds_.success, leds_.failure, resultTime_, outcome.result.exitStatus);
    if (action.reboot) {
        logLine("Rebooting the system ...");
        triggerAction(runner_, rebootCommand_);
    }
}

}  // namespace knob
