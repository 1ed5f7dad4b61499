#pragma once

#include "common/http/engine/Io.h"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace http::engine {

// Log lines about a flood must not become a flood: one line a second at most,
// with the count of what was left out.
class RateLimitedLog {
public:
    void warn(const std::string& text) {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        if (now - last_ < 1s) {
            ++suppressed_;
            return;
        }
        if (suppressed_ > 0) {
            spdlog::warn("HTTP server: {} ({} more like it in the last second)", text, suppressed_);
        } else {
            spdlog::warn("HTTP server: {}", text);
        }
        suppressed_ = 0;
        last_ = now;
    }

private:
    std::mutex mutex_;
    Clock::time_point last_{};
    std::size_t suppressed_ = 0;
};

}  // namespace http::engine
