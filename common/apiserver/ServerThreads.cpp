/*
 * Runs an HTTP server on one thread and a stop watcher on a second; both share the server pointer
 * and the state under one mutex and condition variable. The state goes from Starting to Listening
 * or Failed and, after serving, to Ended. join raises the stop flag, the watcher turns it into a
 * stop() on the server, and run() then returns so that both threads can be joined.
 */
#include "common/apiserver/ServerThreads.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace apiserver {

ServerThreads::ServerThreads(Build build, TearDown tearDown)
    : build_(std::move(build)), tearDown_(std::move(tearDown)) {}

ServerThreads::~ServerThreads() {
    if (apiThread_.joinable() || watcherThread_.joinable()) {
        join();
    }
}

bool ServerThreads::start() {
    // A thread that has ended stays joinable until it is joined, so even after a failed build
    // start is refused until join has run.
    if (apiThread_.joinable() || watcherThread_.joinable()) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // Set before the threads exist, so a caller waiting after start never sees Idle or the
        // outcome of an earlier run.
        state_ = State::Starting;
    }
    watcherThread_ = std::thread(&ServerThreads::stopWatcher, this);
    apiThread_ = std::thread(&ServerThreads::apiThread, this);
    return true;
}

bool ServerThreads::join() {
    {
        // Under the mutex so that the watcher cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        stopFlag_.store(true);
    }
    changed_.notify_all();
    if (apiThread_.joinable()) {
        apiThread_.join();
    }
    if (watcherThread_.joinable()) {
        watcherThread_.join();
    }
    // Cleared only after both threads are gone, as the watcher might otherwise miss the request.
    stopFlag_.store(false);
    return true;
}

std::optional<std::uint16_t> ServerThreads::waitUntilListening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return state_ != State::Starting; });
    if (state_ != State::Listening) {
        return std::nullopt;
    }
    return listeningPort_;
}

bool ServerThreads::failed() {
    std::lock_guard lock(mutex_);
    return state_ == State::Failed;
}

void ServerThreads::apiThread() {
    std::shared_ptr<http::Server> built;
    try {
        built = build_();
    } catch (const std::exception& e) {
        spdlog::error("ApiServer - setting up the REST-API failed: {}", e.what());
    }
    {
        std::lock_guard lock(mutex_);
        // Server, port and state change under one lock, so whoever sees Listening also finds the
        // port.
        server_ = built;
        listeningPort_ = built ? static_cast<std::uint16_t>(built->port()) : 0;
        state_ = built ? State::Listening : State::Failed;
    }
    changed_.notify_all();
    if (built) {
        // stop() may come before run(); run() then returns at once.
        built->run();
    }
    {
        std::lock_guard lock(mutex_);
        server_.reset();
        if (built) {
            state_ = State::Ended;
        }
    }
    changed_.notify_all();
    built.reset();
    if (tearDown_) {
        tearDown_();
    }
}

void ServerThreads::stopWatcher() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (stopFlag_.load()) {
            if (server_) {
                auto running = server_;  // the API thread may release its reference meanwhile
                // Released before stop(), because the API thread needs this mutex to drop server_
                // once run() returns.
                lock.unlock();
                spdlog::info("Stopping API server...");
                running->stop();
                return;
            }
            // No server and no build in progress: nothing is left to stop. While still Starting,
            // the watcher keeps waiting for the server.
            if (state_ != State::Starting) {
                return;
            }
        }
        changed_.wait_for(lock, std::chrono::milliseconds(500));
    }
}

}  // namespace apiserver
