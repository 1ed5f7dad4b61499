/*
 * Runs the button loop: wait for key down, time the press until key up, then pass its class and
 * the count of short presses to Pattern. The count lives in run and Pattern changes it through a
 * reference. Another thread may call stop, and run leaves only through pauseAfterFailure, the path
 * taken after a failed button wait.
 */
#include "knobwatch/Daemon.h"

#include "knobwatch/Log.h"

namespace knob {

Daemon::Daemon(const Config& config, Timings timings, std::string rebootCommand)
    : timings_(timings),
      ledSsh_(config.led.ssh),
      ledReset_(config.led.reset),
      ledSuccess_(config.led.success),
      ledFailure_(config.led.failure),
      gapTimer_(ledSsh_, timings.gap),
      timeTracker_(ledSsh_, ledReset_, timings.durations),
      pattern_(config, Leds{ledSuccess_, ledFailure_, ledSsh_, ledReset_}, gapTimer_, timings.resultTime,
               processRunner(timings.actionTimeout), std::move(rebootCommand)),
      button_(config.event.node, config.event.type, config.event.code) {}

void Daemon::stop() {
    {
        // Setting the flag under the lock keeps the notification from slipping in between the
        // predicate check and the sleep in pauseAfterFailure.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    button_.interrupt();
}

bool Daemon::pauseAfterFailure() {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, timings_.retryPause, [this] { return stopping_; });
}

void Daemon::run() {
    std::uint8_t shortPressCount = 0;
    std::chrono::system_clock::time_point when;
    for (;;) {
        if (std::string error = button_.waitForEvent(kKeyDown, when); !error.empty()) {
            // Not a press: report it and try the device again later, without spinning.
            logLine(error);
            if (!pauseAfterFailure()) {
                return;
            }
            continue;
        }
        if (shortPressCount != 0 && gapTimer_.stop()) {
            shortPressCount = 0;
        }
        timeTracker_.start(shortPressCount);
        const std::string error = button_.waitForEvent(kKeyUp, when);
        // Stopped before the error is examined, because abandon needs the class to know which LED
        // to put out.
        const PressClass press = timeTracker_.stop();
        if (!error.empty()) {
            logLine(error);
            pattern_.abandon(press, shortPressCount);
            if (!pauseAfterFailure()) {
                return;
            }
            continue;
        }
        if (pattern_.handle(press, shortPressCount)) {
            // A command ran and the button went unread meanwhile, so what is pending is dropped
            // instead of counted as new presses.
            button_.discardPending();
        }
    }
}

int runKnobwatch(const std::string& configPath) {
    SystemConfig systemConfig(configPath);
    std::string content;
    std::string error = systemConfig.readFile(content);
    if (error.empty()) {
        error = systemConfig.set(content);
    }
    if (error.empty()) {
        error = systemConfig.validate();
    }
    if (!error.empty()) {
        logLine(error);
        return 1;
    }
    Daemon daemon(systemConfig.config());
    daemon.run();
    return 0;
}

}  // namespace knob
