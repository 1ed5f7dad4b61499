#pragma once

#include "common/http/engine/Io.h"
#include "common/text/OncePerSecond.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace http::engine {

// Log lines about a flood must not become a flood: one line a second at most,
// with the count of what was left out.
class RateLimitedLog {
public:
    void warn(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (!gate_.admit(Clock::now())) {
            return;
        }
        if (auto leftOut = gate_.takeLeftOut(); leftOut > 0) {
            spdlog::warn("HTTP server: {} ({} more like it in the last second)", text, leftOut);
        } else {
            spdlog::warn("HTTP server: {}", text);
        }
    }

private:
    std::mutex mutex_;
    veltra::text::OncePerSecond gate_;
};

}  // namespace http::engine
