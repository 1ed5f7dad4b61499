#pragma once

#include <chrono>

namespace sealkeeper {

// The wall clock behind validity periods and expiry decisions; tests put in
// a clock of their own so that thresholds are reached without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace sealkeeper
