#pragma once

// The hand-over from the MQTT client's task to the receiver. It holds a few
// messages, bounded in count and bytes: `put` waits while it is full, so
// nothing is dropped and the broker connection slows down instead when the
// receiver is busy. Holding some, the two tasks wake each other only when the
// queue was empty or full, not once per message.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
    static constexpr std::size_t kMaxMessages = 256;
    static constexpr std::size_t kMaxBytes = 4 << 20;  // a larger message still goes alone

    // false when the queue was closed before the message was taken in.
    bool put(MqttMessage message);
    // The next message, when one comes within `patience`; nothing after a time-out, a
    // stop request or a close, which `ended` tells apart.
    std::optional<MqttMessage> takeFor(std::stop_token stop, std::chrono::milliseconds patience, bool& ended);
    // A message still held, without waiting (to finish what was taken in after the end).
    std::optional<MqttMessage> takeLeft();
    void close();

private:
    std::optional<MqttMessage> popFront();  // the lock is held

    std::mutex mutex;
    std::condition_variable notEmpty;
    std::condition_variable notFull;
    std::deque<MqttMessage> held;
    std::size_t heldBytes = 0;
    int takersWaiting = 0;
    int puttersWaiting = 0;
    bool closed = false;
};

}  // namespace seriesfeed::services
