/*
 * Sorts a press by how long it was held and runs two timers beside the daemon's wait for the key:
 * one steps through the stages of a held key, the other measures the gap between presses. Each
 * start() ends the previous run before resetting the result, and each stop() joins the task before
 * returning it. That order lets stage_ and reached_ do without a lock.
 */
#include "knobwatch/PressTimer.h"

#include "knobwatch/Log.h"

namespace knob {
namespace {

constexpr std::uint8_t kArmedCount = 5;

}  // namespace

PressClass classifyPress(const Durations& d, Millis held) {
    // Tested from the longest threshold down, so the first match is the highest one reached: 4000
    // ms fails the tests for 20000 and 10000 and gives None, 3999 ms gives Confirmation.
    if (held >= d.factoryReset) return PressClass::FactoryReset;
    if (held >= d.networkReset) return PressClass::NetworkReset;
    if (held >= d.confirmShortPressMax) return PressClass::None;
    if (held >= d.shortPressMax) return PressClass::Confirmation;
    return PressClass::Short;
}

TimeTracker::TimeTracker(ILed& ledSsh, ILed& ledReset, Durations durations)
    : ledSsh_(ledSsh), ledReset_(ledReset), durations_(durations) {}

void TimeTracker::start(std::uint8_t shortPressCount) {
    task_.stop();
    stage_ = PressClass::Short;
    // Taken on the caller's thread, so a slow start of the task does not push the thresholds back.
    const auto pressedAt = std::chrono::steady_clock::now();
    task_.start([this, shortPressCount, pressedAt] { run(shortPressCount, pressedAt); });
}

PressClass TimeTracker::stop() {
    task_.stop();
    return stage_;
}

void TimeTracker::enter(PressClass stage, std::uint8_t shortPressCount) {
    switch (stage) {
    case PressClass::None:
        if (shortPressCount == kArmedCount) {
            logLine("Button press to long for confirmation!");
            ledSsh_.stop();
        }
        break;
    case PressClass::NetworkReset:
        ledReset_.start(1);
        break;
    case PressClass::FactoryReset:
        ledReset_.stop();
        ledReset_.start(5);
        break;
    default:
        break;
    }
}

void TimeTracker::run(std::uint8_t shortPressCount, std::chrono::steady_clock::time_point pressedAt) {
    // Each stage begins at its threshold after key-down; deadlines are absolute,
    // so the work done at one threshold does not shift the next.
    const struct {
        Millis at;
        PressClass stage;
    } stages[] = {
        {durations_.shortPressMax, PressClass::Confirmation},
        {durations_.confirmShortPressMax, PressClass::None},
        {durations_.networkReset, PressClass::NetworkReset},
        {durations_.factoryReset, PressClass::FactoryReset},
    };
    for (const auto& next : stages) {
        // A stop before the deadline leaves stage_ as it was: with the default limits, a key
        // released after 3000 ms has passed the 2000 ms step and stays at Confirmation.
        if (task_.stopBy(pressedAt + next.at)) {
            return;
        }
        stage_ = next.stage;
        enter(next.stage, shortPressCount);
    }
    task_.waitForStop();
}

GapTimer::GapTimer(ILed& ledSsh, Millis timeout) : ledSsh_(ledSsh), timeout_(timeout) {}

void GapTimer::start(std::uint8_t shortPressCount) {
    task_.stop();
    reached_ = false;
    task_.start([this, shortPressCount] { run(shortPressCount); });
}

bool GapTimer::stop() {
    task_.stop();
    return reached_;
}

void GapTimer::run(std::uint8_t shortPressCount) {
    if (task_.stopBy(std::chrono::steady_clock::now() + timeout_)) {
        return;
    }
    reached_ = true;
    logLine("Timout between button presses reached!");
    if (shortPressCount == kArmedCount) {
        ledSsh_.stop();
    }
    task_.waitForStop();
}

}  // namespace knob
