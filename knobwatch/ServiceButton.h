#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace knob {

// One record of a Linux input event device on this 64-bit platform.
inline constexpr std::size_t kInputEventSize = 24;

struct InputEvent {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;  // 1 key down, 0 key up, 2 auto-repeat
};

// Decodes the type, code and value of one record; returns an error text for a
// buffer shorter than a record.
std::string extractEventData(const unsigned char* data, std::size_t length, InputEvent& event);

inline constexpr std::int32_t kKeyUp = 0;
inline constexpr std::int32_t kKeyDown = 1;

// The service button: a key on an input event device. The device stays open
// from one wait to the next, so a release that comes while the daemon is busy
// between key-down and key-up is still read.
class ServiceButton {
public:
    ServiceButton(std::string node, std::uint16_t type, std::uint16_t code);
    ~ServiceButton();
    ServiceButton(const ServiceButton&) = delete;
    ServiceButton& operator=(const ServiceButton&) = delete;

    // Reads until an event of this key with `value` arrives. Returns an error
    // text (and closes the device, to be opened again next time) when the device
    // cannot be opened or read, or `interrupt` was called.
    std::string waitForEvent(std::int32_t value, std::chrono::system_clock::time_point& when);

    // Drops what queued up while an action ran: presses made then are not seen.
    void discardPending();

    // Ends a running or the next wait with an error; for an orderly stop.
    void interrupt();

private:
    std::string open();
    void close();

    std::string node_;
    std::uint16_t type_;
    std::uint16_t code_;
    int fd_ = -1;
    int wakeFd_ = -1;
};

}  // namespace knob
