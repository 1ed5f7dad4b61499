#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace veltra::qevo {

// Base of every linkvane component that owns one worker thread.
//
// The thread body (`run`) loops while `stopRequested` is false; `join` raises
// the flag, waits for the thread and lowers the flag again, so the same object
// can be started once more afterwards. Owners join before they let go of the
// object: the base destructor runs after the subclass is already gone.
class Runnable {
public:
    Runnable() = default;
    Runnable(const Runnable&) = delete;
    Runnable& operator=(const Runnable&) = delete;
    virtual ~Runnable();

    // Precondition: no thread held (never started, or joined since).
    void start();
    void join();
    bool isRunning() const { return running.load(); }

protected:
    // The thread body. Must not let an exception escape.
    virtual void run() = 0;
    // Called by join right after stopRequested is raised, so a body that waits
    // for work wakes to see it.
    virtual void wakeForStop() {}

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};

private:
    void runThread();

    std::thread thread;
};

// The calling thread's id as a number, for log lines.
std::uint64_t threadIdAsNumber();

}  // namespace veltra::qevo
