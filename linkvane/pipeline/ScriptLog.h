#pragma once

#include "common/text/OncePerSecond.h"
#include "common/text/QuotedText.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace veltra::qevo {

// The error lines of one device's script. Every line names the device; a line
// that repeats the one before goes out at most once a second, with the count
// of those left out since, so that a script failing on every measurement
// costs a line a second, not one per measurement. The texts are the script's
// own words, so they reach the log escaped and bounded.
class ScriptLog {
public:
    explicit ScriptLog(std::string alias) : alias_(std::move(alias)) {}

    void error(const std::string& what) {
        std::lock_guard lock(mutex_);
        const auto now = text::OncePerSecond::Clock::now();
        const bool repeats = what == last_;
        if (repeats && !gate_.admit(now)) {
            return;
        }
        gate_.sent(now);
        const auto leftOut = gate_.takeLeftOut();  // lines like the last one
        if (leftOut > 0 && repeats) {
            spdlog::error("lua-exception: {} (script of {}; {} more like it left out)", text::forLog(what), alias_,
                          leftOut);
        } else {
            if (leftOut > 0) {
                spdlog::error("lua-exception: {} (script of {}; {} more like it left out)", text::forLog(last_),
                              alias_, leftOut);
            }
            spdlog::error("lua-exception: {} (script of {})", text::forLog(what), alias_);
        }
        last_ = what;
    }

private:
    const std::string alias_;
    std::mutex mutex_;
    std::string last_;
    text::OncePerSecond gate_;
};

}  // namespace veltra::qevo
