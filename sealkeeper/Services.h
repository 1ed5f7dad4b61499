#pragma once

// The two background activities of the daemon: the local trigger socket,
// which lets a process on this machine ask for an immediate check, and the
// twelve-hourly expiry check.

#include "sealkeeper/Ca.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

namespace sealkeeper {

// A one-way hand-over: the finishing task waits until the shutdown side has
// taken it, or gives up when nobody waits any more.
class ShutdownHandOver {
public:
    // Blocks until taken (or abandoned).
    void handOver();
    // True when handed over before the deadline.
    bool take(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool offered_ = false;
    bool taken_ = false;
    bool abandoned_ = false;
};

class LocalTrigger {
public:
    LocalTrigger(std::stop_token ctx, CA& ca, std::string socketPath)
        : ctx_(std::move(ctx)), ca_(ca), socketPath_(std::move(socketPath)) {}

    // Serves until the root context ends and every connection is finished.
    // Returns an error (the caller ends the program) when the socket cannot be
    // set up or accepting fails. Something other than a socket at the path is
    // such an error: only a stale socket is ever removed.
    Error Run();
    Error WaitForShutdown(std::chrono::steady_clock::time_point deadline);

    // Read limit per connection, so a client that never writes cannot hold up
    // the shutdown.
    static constexpr std::chrono::seconds kReadLimit{10};
    // Connections handled at once, each on a task of its own; more wait to be
    // accepted. Finished tasks are joined as new ones start.
    static constexpr int kMaxConnections = 16;

private:
    void handle(int fd);

    std::stop_token ctx_;
    CA& ca_;
    std::string socketPath_;
    ShutdownHandOver done_;
};

// The client mode: writes "ENGAGE" to the daemon's socket. False when that
// did not reach a daemon.
bool SendCheckRequest(const std::string& socketPath);

class CyclicRunner {
public:
    static constexpr std::chrono::hours kPeriod{12};

    CyclicRunner(std::stop_token ctx, CA& ca, std::chrono::steady_clock::duration period = kPeriod)
        : ctx_(std::move(ctx)), ca_(ca), period_(period) {}

    void Run();
    Error WaitForShutdown(std::chrono::steady_clock::time_point deadline);

private:
    std::stop_token ctx_;
    CA& ca_;
    std::chrono::steady_clock::duration period_;
    ShutdownHandOver canceling_;
};

}  // namespace sealkeeper
