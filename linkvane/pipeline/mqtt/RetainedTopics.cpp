#include "linkvane/pipeline/mqtt/RetainedTopics.h"

#include <vector>

namespace veltra::qevo {

void RetainedTopics::remember(const MqttMessage& message) {
    std::lock_guard lock(mutex);
    auto& entry = entries[message.topic];
    entry.message = message;
    entry.version = nextVersion++;
}

void RetainedTopics::replay(const Sender& send) {
    std::map<std::string, std::uint64_t> sentVersions;
    std::vector<MqttMessage> pending;
    // Each pass sends only what changed since the previous one; a change can
    // only come from a publisher that has itself just sent it, so a few passes
    // settle it. The bound keeps a storm of changes from holding the caller.
    constexpr int maxPasses = 8;
    for (int pass = 0; pass < maxPasses; ++pass) {
        pending.clear();
        {
            std::lock_guard lock(mutex);
            for (const auto& [topic, entry] : entries) {
                auto sent = sentVersions.find(topic);
                if (sent == sentVersions.end() || sent->second != entry.version) {
                    pending.push_back(entry.message);
                    sentVersions[topic] = entry.version;
                }
            }
        }
        if (pending.empty()) {
            return;
        }
        for (const auto& message : pending) {
            send(message);
        }
    }
}

std::size_t RetainedTopics::size() const {
    std::lock_guard lock(mutex);
    return entries.size();
}

}  // namespace veltra::qevo
