#pragma once

// Bounded waiting for tests: a condition is polled until it holds or the time is up.

#include <chrono>
#include <thread>

namespace lvtest {

// True as soon as `condition` holds; false when it still does not after `timeout`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

}  // namespace lvtest
