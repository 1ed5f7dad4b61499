/*
 * Polls a condition against a steady-clock deadline, so wall-clock changes cannot stretch the
 * wait.
 */
#include "common/testing/Eventually.h"

#include <thread>

namespace veltra::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(poll);
    }
    // With a zero timeout the loop is skipped and this is the only check.
    return condition();
}

}  // namespace veltra::testing
