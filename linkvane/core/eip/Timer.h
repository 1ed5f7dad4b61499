#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace veltra::qevo {

// Calls a callback periodically on a thread of its own. Deadlines are
// absolute and advance by one period per call, so the schedule does not drift;
// a late callback is followed at once by the calls it delayed.
class Timer {
public:
    // The first call follows at once.
    Timer(std::function<void()> callback, std::int64_t periodNanoseconds);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void stop();

private:
    void loop();

    std::mutex lock;
    std::condition_variable wakeUp;
    std::function<void()> callback;
    std::int64_t period;
    std::chrono::system_clock::time_point deadline;
    bool stopRequested = false;
    std::thread thread;
};

}  // namespace veltra::qevo
