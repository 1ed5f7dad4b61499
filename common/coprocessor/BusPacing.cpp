/*
 * Keeps the pauses as two due times. A "before" call sleeps until its due time and an "after" call
 * moves due times forward, so every access needs its matching pair. The mutex guards the due times
 * and is released before sleeping.
 */
#include "common/coprocessor/BusPacing.h"

#include <algorithm>
#include <thread>

namespace hw {

BusPacing::BusPacing(std::chrono::microseconds pauseBefore, std::chrono::microseconds pauseAfter, Now now,
                     SleepUntil sleepUntil)
    : pauseBefore_(pauseBefore),
      pauseAfter_(pauseAfter),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      sleepUntil_(sleepUntil ? std::move(sleepUntil)
                             : SleepUntil([](Clock::time_point due) { std::this_thread::sleep_until(due); })),
      // Nothing has touched the bus yet, so the first transfer keeps pauseBefore
      // after whatever the process did first.
      transferDue_(now_() + pauseBefore_),
      otherAccessDue_(Clock::time_point::min()) {}

void BusPacing::waitUntil(const Clock::time_point& due) {
    Clock::time_point at;
    {
        std::lock_guard lock(mutex_);
        at = due;
    }
    if (now_() < at) sleepUntil_(at);
}

void BusPacing::beforeTransfer() { waitUntil(transferDue_); }

void BusPacing::afterTransfer() {
    const auto end = now_();
    std::lock_guard lock(mutex_);
    // With pauses of 200 and 10 us, a transfer ending at 1000 us allows the next one at 1210 and
    // another access at 1010. The max keeps a due time from moving back.
    transferDue_ = std::max(transferDue_, end + pauseAfter_ + pauseBefore_);
    otherAccessDue_ = std::max(otherAccessDue_, end + pauseAfter_);
}

void BusPacing::beforeOtherAccess() { waitUntil(otherAccessDue_); }

void BusPacing::afterOtherAccess() {
    const auto end = now_();
    std::lock_guard lock(mutex_);
    transferDue_ = std::max(transferDue_, end + pauseBefore_);
}

}  // namespace hw
