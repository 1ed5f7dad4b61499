#pragma once

#include "knobwatch/Led.h"
#include "knobwatch/StoppableTask.h"

#include <chrono>
#include <cstdint>

namespace knob {

using Millis = std::chrono::milliseconds;

// Where one press class ends and the next begins, measured from key-down.
struct Durations {
    Millis shortPressMax{2000};
    Millis confirmShortPressMax{4000};
    Millis networkReset{10000};
    Millis factoryReset{20000};
};

enum class PressClass : std::uint8_t {
    None = 0,
    Short = 1,
    Confirmation = 2,
    NetworkReset = 3,
    FactoryReset = 4,
};

// The class of a press held for `held`: a threshold reached counts as passed.
PressClass classifyPress(const Durations& durations, Millis held);

// Times one press from key-down to key-up, lighting the reset LED at the
// network-reset and factory-reset thresholds; the class is the stage reached.
class TimeTracker {
public:
    TimeTracker(ILed& ledSsh, ILed& ledReset, Durations durations = {});

    void start(std::uint8_t shortPressCount);
    PressClass stop();

private:
    void run(std::uint8_t shortPressCount, std::chrono::steady_clock::time_point pressedAt);
    void enter(PressClass stage, std::uint8_t shortPressCount);

    ILed& ledSsh_;
    ILed& ledReset_;
    Durations durations_;
    // Written by the task, read once it has ended.
    PressClass stage_ = PressClass::Short;
    StoppableTask task_;  // last: it ends before the members it uses go
};

class ITimeout {
public:
    virtual ~ITimeout() = default;
    virtual void start(std::uint8_t shortPressCount) = 0;
    // Ends the timer; true when its time had run out before.
    virtual bool stop() = 0;
};

// The gap allowed between two short presses: when it runs out the count is
// forgotten at the next key-down, and an armed SSH activation goes dark at once.
class GapTimer final : public ITimeout {
public:
    GapTimer(ILed& ledSsh, Millis timeout = Millis(3000));

    void start(std::uint8_t shortPressCount) override;
    bool stop() override;

private:
    void run(std::uint8_t shortPressCount);

    ILed& ledSsh_;
    Millis timeout_;
    // Written by the task, read once it has ended.
    bool reached_ = false;
    StoppableTask task_;  // last: it ends before the members it uses go
};

}  // namespace knob
