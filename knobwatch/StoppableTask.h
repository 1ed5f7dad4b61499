#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace knob {

// A task of its own that runs until it is asked to stop; its waits end early
// on a stop. Used by the LED drivers and the two press timers.
class StoppableTask {
public:
    StoppableTask() = default;
    ~StoppableTask() { stop(); }
    StoppableTask(const StoppableTask&) = delete;
    StoppableTask& operator=(const StoppableTask&) = delete;

    // Ends a running body first.
    void start(std::function<void()> body) {
        stop();
        {
            std::lock_guard lock(mutex_);
            stopping_ = false;
        }
        thread_ = std::thread(std::move(body));
    }

    // Asks the body to end and waits until it has; after this, what the body
    // wrote is visible to the caller.
    void stop() {
        if (!thread_.joinable()) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // For the body: waits until `deadline`; true when a stop came first.
    bool stopBy(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return wake_.wait_until(lock, deadline, [this] { return stopping_; });
    }

    void waitForStop() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_; });
    }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

}  // namespace knob
