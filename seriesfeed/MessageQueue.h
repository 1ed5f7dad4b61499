#pragma once

// A hand-over queue that holds no message: `put` waits until the receiver has
// taken the message (or the queue is closed), so nothing is dropped and the
// broker connection slows down instead when the receiver is busy.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace seriesfeed::services {

struct MqttMessage {
    std::string topic;
    std::string payload;
};

class MessageQueue {
public:
    // false when the queue was closed before the message was taken.
    bool put(MqttMessage message);
    // The message, when one comes within `patience`; nothing after a time-out, a stop
    // request or a close, which `ended` tells apart.
    std::optional<MqttMessage> takeFor(std::stop_token stop, std::chrono::milliseconds patience, bool& ended);
    void close();

private:
    // The message in the slot, handed over; the lock is held.
    std::optional<MqttMessage> takeSlot();

    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<MqttMessage> slot;
    bool closed = false;
    unsigned long long taken = 0;
};

}  // namespace seriesfeed::services
