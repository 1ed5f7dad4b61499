#pragma once

#include "common/http/Server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace apiserver {

// The two threads of a REST API: an API thread that builds the server and
// serves until it is stopped, and a stop watcher that stops the server once
// join asks for it (it looks at the stop flag every 500 ms and is woken at
// once by join). A stop asked for while the API thread still builds takes
// effect as soon as the server exists.
class ServerThreads {
public:
    // Runs on the API thread: builds the controllers and a bound server; null
    // when that failed (it logs why).
    using Build = std::function<std::shared_ptr<http::Server>()>;
    // Runs on the API thread after serving, once the server is released.
    using TearDown = std::function<void()>;

    ServerThreads(Build build, TearDown tearDown);
    // Stops and joins when the owner has not.
    ~ServerThreads();
    ServerThreads(const ServerThreads&) = delete;
    ServerThreads& operator=(const ServerThreads&) = delete;

    // Starts the stop watcher, then the API thread; false (and nothing
    // started) while either still runs.
    bool start();
    // Sets the stop flag, waits for the API thread, then the stop watcher,
    // clears the flag; true. May be started again afterwards.
    bool join();

    // The port served on once the server listens; empty when it could not be
    // built, has ended or `timeout` passed first.
    std::optional<std::uint16_t> waitUntilListening(std::chrono::milliseconds timeout);
    // Building the server failed; the API thread has ended.
    bool failed();

private:
    enum class State { Idle, Starting, Listening, Failed, Ended };

    void apiThread();
    void stopWatcher();

    Build build_;
    TearDown tearDown_;
    std::atomic<bool> stopFlag_{false};
    std::shared_ptr<http::Server> server_;
    std::thread apiThread_;
    std::thread watcherThread_;

    std::mutex mutex_;  // guards server_, state_ and the wake-up of the watcher
    std::condition_variable changed_;
    State state_ = State::Idle;
    std::uint16_t listeningPort_ = 0;
};

}  // namespace apiserver
