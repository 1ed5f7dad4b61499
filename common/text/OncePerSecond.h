#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

namespace veltra::text {

// The gate of a warning about a flood: it lets a line through at most once a
// second and counts the lines held back meanwhile, so that the flood costs a
// line a second, and the line that goes out tells how many were left out.
// Not locked: its user holds its own lock around it.
class OncePerSecond {
public:
    using Clock = std::chrono::steady_clock;

    // True when a second has passed since the last line that went out.
    bool due(Clock::time_point now) const { return !sentAny_ || now - lastSent_ >= std::chrono::seconds(1); }

    // True, and the line counts as sent, when it is due; else it is counted
    // as left out.
    bool admit(Clock::time_point now) {
        if (!due(now)) {
            ++leftOut_;
            return false;
        }
        sent(now);
        return true;
    }

    // A line went out, due or not.
    void sent(Clock::time_point now) {
        lastSent_ = now;
        sentAny_ = true;
    }

    // The lines left out since this was last asked.
    std::uint64_t takeLeftOut() { return std::exchange(leftOut_, 0); }

private:
    Clock::time_point lastSent_{};
    bool sentAny_ = false;
    std::uint64_t leftOut_ = 0;
};

}  // namespace veltra::text
