#pragma once

// Bounded waiting for tests: a condition is polled until it holds or the time is up.

#include <chrono>
#include <functional>

namespace veltra::testing {

// True as soon as `condition` holds; false when it still does not after `timeout`
// (it is asked once more at the deadline, so a slow last step still counts).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10));

}  // namespace veltra::testing
