#pragma once

#include "knobwatch/Config.h"
#include "knobwatch/Led.h"
#include "knobwatch/Pattern.h"
#include "knobwatch/PressTimer.h"
#include "knobwatch/ServiceButton.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace knob {

struct Timings {
    Durations durations;
    Millis gap{3000};
    Millis resultTime{3000};
    // A configured command that hangs is ended after this long.
    Millis actionTimeout{std::chrono::minutes(10)};
    // Pause before the input device is opened again after it failed.
    Millis retryPause{1000};
    // At a stop, how long a running command has after SIGTERM before it is killed.
    Millis stopGrace{2000};
};

// The whole daemon for one validated configuration: the button, the four LEDs,
// the two timers and the pattern handler, joined by the button loop.
class Daemon {
public:
    explicit Daemon(const Config& config, Timings timings = {}, std::string rebootCommand = "/usr/sbin/reboot");

    // The button loop; returns only after `stop`, with every LED switched off.
    void run();
    // Ends the loop, and a command that runs with its whole process group; from
    // any thread, and returns once that command has ended.
    void stop();

private:
    // Waits out the retry pause; false when a stop came meanwhile.
    bool pauseAfterFailure();
    bool stopping();
    void switchOff();

    Timings timings_;
    SysfsLed ledSsh_;
    SysfsLed ledReset_;
    SysfsLed ledSuccess_;
    SysfsLed ledFailure_;
    GapTimer gapTimer_;
    TimeTracker timeTracker_;
    CommandGroup commands_;
    Pattern pattern_;
    ServiceButton button_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

// Reads, decodes and validates the configuration and runs the daemon until
// SIGTERM, SIGINT or SIGHUP; returns the exit status (1 for any fault of the
// file, 0 after a signal).
int runKnobwatch(const std::string& configPath);

}  // namespace knob
