#include "linkvane/pipeline/ScriptWire.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltra::qevo::scriptwire {

namespace {

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool writeFrame(int fd, const nlohmann::json& message) {
    std::vector<std::uint8_t> bytes(4);
    try {
        nlohmann::json::to_cbor(message, bytes);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    const std::size_t length = bytes.size() - 4;
    if (length > kMaxFrameBytes) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    return writeAll(fd, bytes.data(), bytes.size());
}

FrameReader::Result FrameReader::take(nlohmann::json& message, bool& complete) {
    complete = false;
    if (buffer_.size() < 4) {
        return Result::Frame;
    }
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) {
        length = (length << 8) | static_cast<unsigned char>(buffer_[static_cast<std::size_t>(i)]);
    }
    if (length > kMaxFrameBytes) {
        return Result::Invalid;
    }
    if (buffer_.size() < 4u + length) {
        return Result::Frame;
    }
    message = nlohmann::json::from_cbor(buffer_.begin() + 4, buffer_.begin() + 4 + length, true, false);
    buffer_.erase(0, 4u + length);
    if (message.is_discarded()) {
        return Result::Invalid;
    }
    complete = true;
    return Result::Frame;
}

FrameReader::Result FrameReader::readWithTimeout(nlohmann::json& message, int (*remainingMs)(const void*),
                                                 const void* context) {
    char chunk[65536];
    for (;;) {
        bool complete = false;
        if (const auto result = take(message, complete); result != Result::Frame || complete) {
            return result;
        }
        pollfd waiter{fd_, POLLIN, 0};
        const int timeout = remainingMs(context);
        if (timeout == 0) {
            return Result::Timeout;
        }
        const int ready = ::poll(&waiter, 1, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return Result::Closed;
        }
        if (ready == 0) {
            return Result::Timeout;
        }
        const ssize_t received = ::recv(fd_, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return Result::Closed;
        }
        buffer_.append(chunk, static_cast<std::size_t>(received));
    }
}

FrameReader::Result FrameReader::read(nlohmann::json& message, std::chrono::steady_clock::time_point deadline) {
    return readWithTimeout(
        message,
        [](const void* context) {
            const auto left = *static_cast<const std::chrono::steady_clock::time_point*>(context) -
                              std::chrono::steady_clock::now();
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            return ms <= 0 ? 0 : static_cast<int>(ms);
        },
        &deadline);
}

FrameReader::Result FrameReader::read(nlohmann::json& message) {
    return readWithTimeout(message, [](const void*) { return -1; }, nullptr);
}

}  // namespace veltra::qevo::scriptwire
