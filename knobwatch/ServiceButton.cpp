#include "knobwatch/ServiceButton.h"

#include "knobwatch/FileSystem.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace knob {

std::string extractEventData(const unsigned char* data, std::size_t length, InputEvent& event) {
    if (length < kInputEventSize) {
        return fmt::format("byte slice length of {} is too short", length);
    }
    // The time stamp (two 64-bit numbers) comes first and is not used.
    std::memcpy(&event.type, data + 16, sizeof event.type);
    // After the 16 bytes of time stamp come two bytes of type, two of code and four of value,
    // which makes the offsets 16, 18 and 20.
    std::memcpy(&event.code, data + 18, sizeof event.code);
    std::memcpy(&event.value, data + 20, sizeof event.value);
    return {};
}

ServiceButton::ServiceButton(std::string node, std::uint16_t type, std::uint16_t code)
    : node_(std::move(node)), type_(type), code_(code), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServiceButton::~ServiceButton() {
    close();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

std::string ServiceButton::open() {
    if (fd_ >= 0) {
        return {};
    }
    // Never as the controlling terminal: a tty as the button would otherwise end
    // the daemon with SIGHUP when it hangs up.
    fd_ = ::open(node_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        return "open " + node_ + ": " + errorText(errno);
    }
    return {};
}

void ServiceButton::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void ServiceButton::interrupt() {
    const std::uint64_t one = 1;
    // An eventfd takes an 8-byte number and adds it to its counter. waitForEvent polls that
    // counter without reading it back, so a call made before the wait begins still ends it.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

std::string ServiceButton::waitForEvent(std::int32_t value, std::chrono::system_clock::time_point& when) {
    if (std::string error = open(); !error.empty()) {
        return error;
    }
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::string("poll: ") + errorText(errno);
        }
        // Looked at before the key, so a stop wins over records still queued.
        if ((fds[1].revents & POLLIN) != 0) {
            return "interrupted";
        }
        unsigned char record[kInputEventSize];
        const ssize_t n = ::read(fd_, record, sizeof record);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::string error = "read " + node_ + ": " + errorText(errno);
            close();
            return error;
        }
        // End of file arrives here too, as 0 bytes.
        if (static_cast<std::size_t>(n) != kInputEventSize) {
            close();
            return fmt::format("read {} bytes, expected 24", n);
        }
        InputEvent event;
        extractEventData(record, sizeof record, event);
        if (event.type == type_ && event.code == code_ && event.value == value) {
            when = std::chrono::system_clock::now();
            return {};
        }
    }
}

void ServiceButton::discardPending() {
    if (fd_ < 0) {
        return;
    }
    unsigned char record[kInputEventSize];
    for (;;) {
        // The zero time-out makes poll return at once, so an empty queue ends the loop instead of
        // blocking in read.
        pollfd fds{fd_, POLLIN, 0};
        if (::poll(&fds, 1, 0) <= 0 || (fds.revents & POLLIN) == 0) {
            return;
        }
        if (::read(fd_, record, sizeof record) <= 0) {
            return;
        }
    }
}

}  // namespace knob
