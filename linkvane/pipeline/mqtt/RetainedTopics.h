#pragma once

#include "linkvane/pipeline/mqtt/MqttMessages.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace veltra::qevo {

// The latest message of every retained topic (port events, units): the
// current state of each port as subscribers should find it on the broker.
//
// A broker that restarts without persistence forgets its retained messages,
// and one that was unreachable missed the changes made meanwhile, so after
// every (re)connection the client replays this state. Nothing is held while
// sending, so a replay never waits for, or blocks, a publisher thread.
class RetainedTopics {
public:
    using Sender = std::function<void(const MqttMessage&)>;

    // Keeps `message` as its topic's current state.
    void remember(const MqttMessage& message);

    // Sends every kept message. A topic that changed while the pass ran is
    // sent again afterwards, so the last message on each topic is its newest
    // state even when a publisher sent that state during the replay.
    void replay(const Sender& send);

    std::size_t size() const;

private:
    struct Entry {
        MqttMessage message;
        std::uint64_t version = 0;
    };

    mutable std::mutex mutex;
    std::map<std::string, Entry> entries;  // by topic
    std::uint64_t nextVersion = 1;
};

}  // namespace veltra::qevo
