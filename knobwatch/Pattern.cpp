/*
 * Maps a classified press and the running count of short presses to an action: five short presses
 * and then a confirmation run the SSH action, while the two longer classes run the resets. The
 * caller uses handle for a completed press and abandon when the release could not be read. Both
 * resets and the SSH action share runAction, which runs the command, logs, shows the result on an
 * LED and may reboot. The LEDs and the timeout belong to the caller and must outlive the Pattern.
 */
#include "knobwatch/Pattern.h"

#include "common/process/ChildProcess.h"
#include "knobwatch/Log.h"

#include <thread>

namespace knob {
namespace {

constexpr std::uint8_t kArmedCount = 5;

}  // namespace

CommandRunner processRunner(Millis timeout) {
    return [timeout](const std::vector<std::string>& argv) {
        proc::Command command;
        command.argv = argv;
        // Run the very file the configuration check looked at, not a namesake
        // found in the search path.
        if (!command.argv.empty() && command.argv[0].find('/') == std::string::npos) {
            command.argv[0] = "./" + command.argv[0];
        }
        command.timeout = timeout;
        // One text in the order the command wrote it, as far as the pipes tell.
        std::string combined;
        // Both streams append to the same local string, which the callback holds by reference, so
        // it is valid only during this call.
        auto collect = [&combined](std::string_view chunk, std::string&) { combined.append(chunk); };
        command.onOutput = collect;
        command.onError = collect;
        const proc::Result result = proc::run(command);

        CommandOutcome outcome;
        outcome.output = std::move(combined);
        // The order matters: a command that ran out of time and was ended by a signal is reported
        // as timed out, not by its signal. Only a command that ended by itself sets exitCode; the
        // other branches leave its default.
        if (!result.startError.empty()) {
            outcome.error = result.startError;
        } else if (result.timedOut) {
            outcome.error = fmt::format("command did not end within {} ms and was stopped", timeout.count());
        } else if (result.termSignal != 0) {
            outcome.error = proc::endText(result);
        } else {
            outcome.exitCode = result.exitStatus;
            outcome.error = proc::endText(result);
        }
        return outcome;
    };
}

CommandOutcome triggerAction(const CommandRunner& runner, const std::string& commandLine) {
    logf("Command {} will be triggered\n", quoted(commandLine));
    return runner(proc::splitCommandLine(commandLine));
}

void signalResult(ILed& success, ILed& failure, Millis time, int exitCode) {
    ILed& led = exitCode == 0 ? success : failure;
    led.start(0);
    // Blocks the caller, and with it the button loop, for the whole time.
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
    if (!outcome.error.empty()) {
        logf("Error occured while executing the command {}\n", quoted(action.cmd));
        logf("{}\n", outcome.error);
    }
    // The output of a failed command is logged for the resets but left out for the SSH action,
    // which passes false.
    if (outcome.error.empty() || logOutputOnError) {
        logf("Output:\n{}", outcome.output);
    }
    // Progress ends before the result is shown, so the two signals do not overlap.
    progressLed.stop();
    signalResult(leds_.success, leds_.failure, resultTime_, outcome.exitCode);
    // Comes after the result LED has had its full time, and does not depend on the outcome of the
    // command.
    if (action.reboot) {
        logLine("Rebooting the system ...");
        triggerAction(runner_, rebootCommand_);
    }
}

}  // namespace knob
