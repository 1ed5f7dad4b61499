#pragma once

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
        const auto now = std::chrono::steady_clock::now();
        if (what == last_ && now - lastLogged_ < std::chrono::seconds(1)) {
            ++leftOut_;
            return;
        }
        if (leftOut_ > 0 && what == last_) {
            spdlog::error("lua-exception: {} (script of {}; {} more like it left out)", text::forLog(what), alias_,
                          leftOut_);
        } else {
            if (leftOut_ > 0) {
                spdlog::error("lua-exception: {} (script of {}; {} more like it left out)", text::forLog(last_),
                              alias_, leftOut_);
            }
            spdlog::error("lua-exception: {} (script of {})", text::forLog(what), alias_);
        }
        last_ = what;
        lastLogged_ = now;
        leftOut_ = 0;
    }

private:
    const std::string alias_;
    std::mutex mutex_;
    std::string last_;
    std::chrono::steady_clock::time_point lastLogged_{};
    std::uint64_t leftOut_ = 0;
};

}  // namespace veltra::qevo
