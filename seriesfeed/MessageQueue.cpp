/*
 * A blocking first-in, first-out queue under one mutex, with one condition for each direction. A
 * put or take that must sleep counts itself as waiting, so the other side skips the notify when
 * nobody sleeps. Closing ends both sides, yet messages already held stay available to takeLeft.
 */
#include "seriesfeed/MessageQueue.h"

namespace seriesfeed::services {

namespace {

std::size_t sizeOf(const MqttMessage& message) {
    return message.topic.size() + message.payload.size();
}

}  // namespace

bool MessageQueue::put(MqttMessage message) {
    std::unique_lock lock(mutex);
    const std::size_t bytes = sizeOf(message);
    auto room = [&] {
        // An empty queue accepts any size, or a message above 4 MiB would wait until the close.
        // Otherwise both limits count: with 4194300 bytes held, a 10-byte message waits, as
        // 4194310 exceeds 4194304.
        return closed || held.empty() || (held.size() < kMaxMessages && heldBytes + bytes <= kMaxBytes);
    };
    if (!room()) {
        ++puttersWaiting;
        notFull.wait(lock, room);
        --puttersWaiting;
    }
    if (closed) {
        return false;
    }
    held.push_back(std::move(message));
    heldBytes += bytes;
    if (takersWaiting > 0) {
        notEmpty.notify_one();
    }
    return true;
}

std::optional<MqttMessage> MessageQueue::takeFor(std::stop_token stop, std::chrono::milliseconds patience,
                                                 bool& ended) {
    // A stop request wakes the wait; its callback takes the lock, so it cannot slip in between
    // the check and the wait. Made before the lock: a request already made runs it at once.
    std::stop_callback wake(stop, [this] {
        std::lock_guard guard(mutex);
        notEmpty.notify_all();
    });
    // Declared after wake so that it is released first: destroying wake waits for a running
    // callback, which itself needs this mutex.
    std::unique_lock lock(mutex);
    if (held.empty() && !closed && !stop.stop_requested()) {
        ++takersWaiting;
        notEmpty.wait_for(lock, patience, [&] { return closed || stop.stop_requested() || !held.empty(); });
        --takersWaiting;
    }
    ended = closed || stop.stop_requested();
    // The end wins over held messages; those are left for takeLeft.
    if (ended) {
        return std::nullopt;
    }
    return popFront();
}

std::optional<MqttMessage> MessageQueue::takeLeft() {
    std::lock_guard lock(mutex);
    return popFront();
}

std::optional<MqttMessage> MessageQueue::popFront() {
    if (held.empty()) {
        return std::nullopt;
    }
    MqttMessage message = std::move(held.front());
    held.pop_front();
    heldBytes -= sizeOf(message);
    // All waiting putters are woken because they need different room: a small message may fit
    // where a larger one does not.
    if (puttersWaiting > 0) {
        notFull.notify_all();
    }
    return message;
}

void MessageQueue::close() {
    std::lock_guard lock(mutex);
    closed = true;
    notEmpty.notify_all();
    notFull.notify_all();
}

}  // namespace seriesfeed::services
