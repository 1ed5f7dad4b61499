#pragma once

// The co-processor needs quiet time on its bus: pauseBefore ahead of every transfer
// and pauseAfter behind it. What it can observe is only the gap between two of its
// accesses (a transfer, a line change, the opening of the bus), so the pauses are
// kept as gaps between accesses rather than slept around every call:
//   - a transfer starts no sooner than pauseAfter + pauseBefore after the previous
//     transfer ended, and no sooner than pauseBefore after any other access;
//   - any other access comes no sooner than pauseAfter after a transfer ended.
// A caller that waits between transfers anyway (the link's 2 ms cycle) then never
// sleeps for the pauses at all, instead of waking up twice more per transfer.

#include <chrono>
#include <functional>
#include <mutex>

namespace hw {

class BusPacing {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    using SleepUntil = std::function<void(Clock::time_point)>;

    BusPacing(std::chrono::microseconds pauseBefore, std::chrono::microseconds pauseAfter, Now now = {},
              SleepUntil sleepUntil = {});

    // Waits what is left of the gap a transfer must keep.
    void beforeTransfer();
    void afterTransfer();
    // Waits what is left of the gap after the last transfer; the next transfer then
    // keeps pauseBefore after this access.
    void beforeOtherAccess();
    void afterOtherAccess();

private:
    // Waits until the time in `due` (read under the lock).
    void waitUntil(const Clock::time_point& due);

    const Clock::duration pauseBefore_;
    const Clock::duration pauseAfter_;
    const Now now_;
    const SleepUntil sleepUntil_;
    std::mutex mutex_;
    // Earliest start of the next transfer and of the next other access.
    Clock::time_point transferDue_;
    Clock::time_point otherAccessDue_;
};

// Paces one access other than a transfer for the length of a scope.
class PacedAccess {
public:
    explicit PacedAccess(BusPacing& pacing) : pacing_(pacing) { pacing_.beforeOtherAccess(); }
    ~PacedAccess() { pacing_.afterOtherAccess(); }
    PacedAccess(const PacedAccess&) = delete;
    PacedAccess& operator=(const PacedAccess&) = delete;

private:
    BusPacing& pacing_;
};

}  // namespace hw
