/*
 * Carries JSON messages as length-prefixed CBOR over a stream socket, which keeps no message
 * boundaries of its own. A frame is built whole in memory and then sent until its last byte is
 * out. On the other side received bytes gather in the reader's buffer, and a frame is decoded once
 * all of it is there. After a failed send the peer may hold half a frame, so nothing more can
 * follow on that socket.
 */
#include "linkvane/pipeline/ScriptWire.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltra::qevo::scriptwire {

namespace {

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // One send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a vanished
        // peer into an error instead of a SIGPIPE.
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

bool appendFrame(std::vector<std::uint8_t>& out, const nlohmann::json& message) {
    const std::size_t start = out.size();
    // The length is known only after encoding, so its four bytes are held open and filled in last:
    // with 10 bytes already in `out` and a message of 300, 314 - 10 - 4 = 300 is stored as 2C 01
    // 00 00.
    out.resize(start + 4);
    try {
        nlohmann::json::to_cbor(message, out);
    } catch (const nlohmann::json::exception&) {
        // The encoder may have appended part of the message before it threw; frames collected
        // earlier stay whole.
        out.resize(start);
        return false;
    }
    const std::size_t length = out.size() - start - 4;
    if (length > kMaxFrameBytes) {
        out.resize(start);
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        out[start + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    return true;
}

bool writeBytes(int fd, const std::vector<std::uint8_t>& bytes) {
    return writeAll(fd, bytes.data(), bytes.size());
}

bool writeFrame(int fd, const nlohmann::json& message) {
    std::vector<std::uint8_t> bytes;
    return appendFrame(bytes, message) && writeBytes(fd, bytes);
}

// Result::Frame with `complete` false means that more bytes are needed.
FrameReader::Result FrameReader::take(nlohmann::json& message, bool& complete) {
    complete = false;
    const std::size_t available = buffer_.size() - taken_;
    if (available < 4) {
        buffer_.erase(0, taken_);
        taken_ = 0;
        return Result::Frame;
    }
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) {
        // Without the cast a byte above 7F could be sign-extended and spoil the higher bytes of
        // the length.
        length = (length << 8) | static_cast<unsigned char>(buffer_[taken_ + static_cast<std::size_t>(i)]);
    }
    // Checked before the body is awaited, so that a corrupt length cannot make the buffer grow
    // towards 4 GiB.
    if (length > kMaxFrameBytes) {
        return Result::Invalid;
    }
    if (available < 4u + length) {
        // Only a part of the next frame is here: move it to the front before more is read.
        buffer_.erase(0, taken_);
        taken_ = 0;
        return Result::Frame;
    }
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(taken_) + 4;
    // Strict: the CBOR value must fill the stated length exactly. Errors come back as a discarded
    // value, not as an exception.
    message = nlohmann::json::from_cbor(begin, begin + length, true, false);
    taken_ += 4u + length;
    if (taken_ == buffer_.size()) {
        buffer_.clear();
        taken_ = 0;
    }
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
        // Asked anew in each round, so that bytes trickling in do not stretch the deadline.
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
            // Rounded up, so that 0.3 ms left polls for 1 ms instead of timing out early. A
            // deadline already past must give 0, since poll takes a negative timeout as no limit.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            return ms <= 0 ? 0 : static_cast<int>(ms);
        },
        &deadline);
}

FrameReader::Result FrameReader::read(nlohmann::json& message) {
    return readWithTimeout(message, [](const void*) { return -1; }, nullptr);
}

}  // namespace veltra::qevo::scriptwire
