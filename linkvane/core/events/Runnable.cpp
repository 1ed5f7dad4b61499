#include "linkvane/core/events/Runnable.h"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <system_error>

namespace veltra::qevo {

Runnable::~Runnable() {
    try {
        join();
    } catch (const std::system_error& error) {
        spdlog::error("Caught system_error with code: {}  meaning {}", error.code().value(), error.what());
        // A thread we cannot join must not end the process when its handle is destroyed.
        if (thread.joinable()) {
            thread.detach();
        }
    }
}

void Runnable::start() {
    running = true;
    thread = std::thread(&Runnable::runThread, this);
}

void Runnable::runThread() {
    run();
    running = false;
}

void Runnable::join() {
    stopRequested = true;
    wakeForStop();
    if (thread.joinable()) {
        thread.join();
    }
    stopRequested = false;
}

std::uint64_t threadIdAsNumber() {
    return static_cast<std::uint64_t>(::pthread_self());
}

}  // namespace veltra::qevo
