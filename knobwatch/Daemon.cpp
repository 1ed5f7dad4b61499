#include "knobwatch/Daemon.h"

#include "knobwatch/Log.h"

#include <pthread.h>

#include <csignal>
#include <cstring>
#include <thread>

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
               processRunner(timings.actionTimeout, &commands_), std::move(rebootCommand)),
      button_(config.event.node, config.event.type, config.event.code) {}

void Daemon::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    button_.interrupt();
    commands_.stop(timings_.stopGrace);
}

bool Daemon::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool Daemon::pauseAfterFailure() {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, timings_.retryPause, [this] { return stopping_; });
}

void Daemon::switchOff() {
    // The timers first: they may still switch the SSH and reset LEDs themselves.
    gapTimer_.stop();
    timeTracker_.stop();
    for (SysfsLed* led : {&ledSsh_, &ledReset_, &ledSuccess_, &ledFailure_}) {
        led->stop();
    }
}

void Daemon::run() {
    std::uint8_t shortPressCount = 0;
    std::chrono::system_clock::time_point when;
    while (!stopping()) {
        if (std::string error = button_.waitForEvent(kKeyDown, when); !error.empty()) {
            if (stopping()) {
                break;
            }
            // Not a press: report it and try the device again later, without spinning.
            logLine(error);
            if (!pauseAfterFailure()) {
                break;
            }
            continue;
        }
        if (shortPressCount != 0 && gapTimer_.stop()) {
            shortPressCount = 0;
        }
        timeTracker_.start(shortPressCount);
        const std::string error = button_.waitForEvent(kKeyUp, when);
        const PressClass press = timeTracker_.stop();
        if (!error.empty()) {
            pattern_.abandon(press, shortPressCount);
            if (stopping()) {
                break;
            }
            logLine(error);
            if (!pauseAfterFailure()) {
                break;
            }
            continue;
        }
        if (pattern_.handle(press, shortPressCount)) {
            button_.discardPending();
        }
    }
    switchOff();
}

namespace {

// The signals that end the daemon. They are blocked in every thread (the mask
// is set before the first thread starts) and taken by one watcher with sigwait;
// commands start with the default mask.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&set, signal);
    }
    return set;
}

}  // namespace

int runKnobwatch(const std::string& configPath) {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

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
    std::thread watcher([&daemon, &signals] {
        int signal = 0;
        while (sigwait(&signals, &signal) != 0) {
        }
        logf("Stopping on SIG{}", sigabbrev_np(signal));
        daemon.stop();
    });
    daemon.run();  // returns only after the watcher's stop
    watcher.join();
    logLine("Stopped; the LEDs are off");
    return 0;
}

}  // namespace knob
