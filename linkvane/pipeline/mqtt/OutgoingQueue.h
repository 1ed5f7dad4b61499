#pragma once

#include "linkvane/pipeline/mqtt/MqttMessages.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace veltra::qevo {

// The messages on their way to the broker, bounded in bytes. At most
// `windowBytes` are handed to the MQTT library at a time (the library keeps
// them until they are written out); the rest wait here, and when what waits
// and what the library holds together pass `maxBytes`, the oldest waiting
// messages are dropped. A stalled broker or a flood of large payloads thus
// costs a bounded amount of memory, and what goes out once it moves again is
// the newest.
class OutgoingQueue {
public:
    OutgoingQueue(std::size_t maxBytes, std::size_t windowBytes) : maxBytes_(maxBytes), windowBytes_(windowBytes) {}

    // Returns how many older messages were dropped to make room.
    std::size_t push(MqttMessage message) {
        std::lock_guard lock(mutex_);
        waitingBytes_ += sizeOf(message);
        waiting_.push_back(std::move(message));
        std::size_t dropped = 0;
        while (waitingBytes_ + inFlightBytes_ > maxBytes_ && waiting_.size() > 1) {
            waitingBytes_ -= sizeOf(waiting_.front());
            waiting_.pop_front();
            ++dropped;
        }
        return dropped;
    }

    // The next message for the library, counted as in flight, when the window has room.
    std::optional<MqttMessage> take() {
        std::lock_guard lock(mutex_);
        if (!fitsLocked()) {
            return std::nullopt;
        }
        MqttMessage message = std::move(waiting_.front());
        waiting_.pop_front();
        const std::size_t size = sizeOf(message);
        waitingBytes_ -= size;
        inFlightBytes_ += size;
        return message;
    }

    // The library is done with a message of `bytes` (written out, or failed).
    void delivered(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        inFlightBytes_ -= std::min(bytes, inFlightBytes_);
    }

    // Whether take() would hand out a message now.
    bool ready() const {
        std::lock_guard lock(mutex_);
        return fitsLocked();
    }
    std::size_t waitingBytes() const {
        std::lock_guard lock(mutex_);
        return waitingBytes_;
    }
    std::size_t inFlightBytes() const {
        std::lock_guard lock(mutex_);
        return inFlightBytes_;
    }

    static std::size_t sizeOf(const MqttMessage& message) { return message.topic.size() + message.payload.size(); }

private:
    // A message larger than the window still goes out, alone.
    bool fitsLocked() const {
        return !waiting_.empty() &&
               (inFlightBytes_ == 0 || inFlightBytes_ + sizeOf(waiting_.front()) <= windowBytes_);
    }

    const std::size_t maxBytes_;
    const std::size_t windowBytes_;
    mutable std::mutex mutex_;
    std::deque<MqttMessage> waiting_;
    std::size_t waitingBytes_ = 0;
    std::size_t inFlightBytes_ = 0;
};

}  // namespace veltra::qevo
