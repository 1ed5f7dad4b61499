#include "linkvane/pipeline/mqtt/RetainedTopics.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace veltra::qevo;

namespace {

MqttMessage state(const std::string& topic, const std::string& payload) {
    return {topic, payload, 1, true};
}

}  // namespace

TEST(RetainedTopics, ReplaySendsTheLatestStateOfEveryTopicOnce) {
    RetainedTopics topics;
    topics.remember(state("a", "old"));
    topics.remember(state("b", "1"));
    topics.remember(state("a", "new"));
    std::vector<std::string> sent;
    topics.replay([&](const MqttMessage& m) { sent.push_back(m.topic + "=" + m.payload); });
    EXPECT_EQ(sent, (std::vector<std::string>{"a=new", "b=1"}));
}

// A publisher that changes a topic while the replay is sending must not be
// overtaken by the replay's older copy: the last message per topic is the newest.
TEST(RetainedTopics, ChangeDuringReplayIsSentAgainAfterTheOlderCopy) {
    RetainedTopics topics;
    topics.remember(state("a", "1"));
    topics.remember(state("b", "1"));
    std::map<std::string, std::string> lastOnWire;
    bool changed = false;
    topics.replay([&](const MqttMessage& m) {
        lastOnWire[m.topic] = m.payload;
        if (!changed) {
            // The publisher keeps "a" first and puts it on the wire; the replay then sends its old "b".
            changed = true;
            const MqttMessage newer = state("b", "2");
            topics.remember(newer);
            lastOnWire[newer.topic] = newer.payload;
        }
    });
    EXPECT_EQ(lastOnWire, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}
