#include "seriesfeed/MessageQueue.h"

namespace seriesfeed::services {

bool MessageQueue::put(MqttMessage message) {
    std::unique_lock lock(mutex);
    // Several senders may wait: one slot, taken in turn.
    changed.wait(lock, [this] { return closed || !slot; });
    if (closed) {
        return false;
    }
    slot = std::move(message);
    const auto mine = taken + 1;
    changed.notify_all();
    changed.wait(lock, [&] { return closed || taken >= mine; });
    return taken >= mine;
}

std::optional<MqttMessage> MessageQueue::takeFor(std::stop_token stop, std::chrono::milliseconds patience,
                                                 bool& ended) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, stop, patience, [this] { return closed || slot.has_value(); });
    ended = closed || stop.stop_requested();
    if (ended || !slot) {
        return std::nullopt;
    }
    return takeSlot();
}

std::optional<MqttMessage> MessageQueue::takeSlot() {
    std::optional<MqttMessage> message = std::move(slot);
    slot.reset();
    ++taken;
    changed.notify_all();
    return message;
}

void MessageQueue::close() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
}

}  // namespace seriesfeed::services
