/*
 * Runs the callback on its own thread, outside the mutex, then sleeps until an absolute deadline
 * unless stop() sets the flag and wakes it.
 */
#include "linkvane/core/eip/Timer.h"

namespace veltra::qevo {

Timer::Timer(std::function<void()> callback, std::int64_t periodNanoseconds)
    : callback(std::move(callback)), period(periodNanoseconds), deadline(std::chrono::system_clock::now()) {
    thread = std::thread(&Timer::loop, this);
}

Timer::~Timer() {
    stop();
    callback = nullptr;
}

void Timer::stop() {
    {
        std::lock_guard guard(lock);
        stopRequested = true;
    }
    wakeUp.notify_all();
    // Called from the callback, stop() must not join its own thread.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    }
}

void Timer::loop() {
    while (true) {
        callback();
        std::unique_lock guard(lock);
        deadline += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(period));
        if (stopRequested) {
            return;
        }
        // With a 10 ms period, a first call lasting 25 ms has passed deadlines 10 and 20, so two
        // calls follow unwaited.
        while (std::chrono::system_clock::now() < deadline) {
            wakeUp.wait_until(guard, deadline);
            if (stopRequested) {
                return;
            }
        }
        if (stopRequested) {
            return;
        }
    }
}

}  // namespace veltra::qevo
