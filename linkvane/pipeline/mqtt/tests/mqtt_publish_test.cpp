// What a subscriber on the shared broker receives when pipeline events are fired.
#include "linkvane/pipeline/mqtt/MqttClient.h"
#include "common/net/TcpNoDelay.h"
#include "common/testing/MqttTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

using namespace veltra::qevo;
using namespace mqtttest;
using nlohmann::json;

namespace {

constexpr std::int64_t kStamp = 1729174721'123456789;

class MqttPublishOnSharedBroker : public ::testing::Test {
protected:
    // A master name of this process alone, so retained messages of other runs never show up.
    const std::string master = "testmaster" + std::to_string(::getpid());
    std::shared_ptr<dp::event_bus> bus = std::make_shared<dp::event_bus>();
    LogCapture log;
    std::unique_ptr<MqttClient> client;

    void SetUp() override {
        // An id of its own: a linkvane running on the shared broker (the demo) keeps its connection.
        client = std::make_unique<MqttClient>(
            bus, makeAsyncClient(sharedBrokerUrl(), std::string(kMqttClientId) + "-test-" + std::to_string(::getpid())));
        client->start();
        ASSERT_TRUE(eventually([&] { return client->isConnected(); }, 5000ms)) << sharedBrokerUrl();
    }

    void TearDown() override {
        client.reset();
        std::vector<std::string> topics;
        for (int port = 1; port <= 4; ++port) {
            topics.push_back(buildTopic(master, port, kTopicLeafEvents));
            topics.push_back(buildTopic(master, port, kTopicLeafUnits));
        }
        clearRetained(sharedBrokerUrl(), topics);
    }

    std::string topic(int port, const char* leaf) const { return buildTopic(master, port, leaf); }
    std::string filter() const { return std::string(kTopicRoot) + "/" + master + "/#"; }

    void fireAllKinds() {
        bus->fire_event(TransformedMeasurementEvent{master, 1, true, kStamp, {{"Temperature", 21.5}}});
        bus->fire_event(TransformedMeasurementEvent{master, 2, true, kStamp, {{"rawData", {16, 32}}}});
        bus->fire_event(ConnectivityEvent{master, 3, kConnected, 310, 1234, "1.1", 0, kStamp});
        bus->fire_event(
            TransformedConditionEvent{master, 4, 0, 310, 1234, "1.1", kStamp, {{"Temperature", "°C"}}});
    }
};

TEST_F(MqttPublishOnSharedBroker, AStartWithTheBrokerUpReportsNoFailedTryAndSendsWithoutDelay) {
    EXPECT_TRUE(log.contains("Connected to configured MQTT broker as qevo-linkvane. Cause: "));
    // The connect only starts the connection; its outcome is looked at once
    // the library has it, so a start that succeeds logs no failure at all.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log.count("Failed to connect to MQTT broker " + sharedBrokerUrl() + "."), 0u);
    EXPECT_TRUE(client->isConnected());
    // The only connection to the broker in this process is the client's.
    const auto connections = netutil::connectionsTo(sharedBrokerUrl());
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(netutil::noDelayIsSet(connections.front())) << "small writes would wait for delayed ACKs";
}

TEST_F(MqttPublishOnSharedBroker, EachKindArrivesOnItsTopicWithItsQos) {
    TestSubscriber live(sharedBrokerUrl(), filter());
    ASSERT_TRUE(live.ready());
    fireAllKinds();

    struct Expect {
        std::string topic;
        int qos;
        std::string payload;
    };
    const std::vector<Expect> expected = {
        {topic(1, kTopicLeafData), 0,
         R"({"data":{"isValid":true,"items":{"Temperature":21.5}},"timestamp":"2024-10-17T14:18:41.123456789Z",)"
         R"("type":"dataFromDevice"})"},
        {topic(2, kTopicLeafDataBytes), 0,
         R"({"data":{"bytes":[16,32],"isValid":true},"timestamp":"2024-10-17T14:18:41.123456789Z",)"
         R"("type":"dataBytesFromDevice"})"},
        {topic(3, kTopicLeafEvents), 1,
         R"({"data":{"deviceId":1234,"event":"CONNECTED","vendorId":310},"origin":"IOLINK",)"
         R"("timestamp":"2024-10-17T14:18:41.123456789Z","type":"iolinkPortEvent"})"},
        {topic(4, kTopicLeafUnits), 1,
         R"({"data":{"Temperature":"°C"},"timestamp":"2024-10-17T14:18:41.123456789Z","type":"unitsFromDevice"})"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.topic);
        auto message = live.waitFor(e.topic, 5000ms);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->qos, e.qos);
        EXPECT_EQ(message->payload, e.payload);
    }
}

TEST_F(MqttPublishOnSharedBroker, OnlyPortEventsAndUnitsStayOnTheBrokerForLaterSubscribers) {
    {
        TestSubscriber live(sharedBrokerUrl(), filter());
        ASSERT_TRUE(live.ready());
        fireAllKinds();
        // Once the last one is through, the broker holds all of them.
        ASSERT_TRUE(live.waitFor(topic(4, kTopicLeafUnits), 5000ms));
    }
    TestSubscriber later(sharedBrokerUrl(), filter());
    ASSERT_TRUE(later.ready());
    std::set<std::string> retainedTopics;
    for (const auto& message : later.drain(500ms)) {
        EXPECT_TRUE(message.retained) << message.topic;
        retainedTopics.insert(message.topic);
    }
    EXPECT_EQ(retainedTopics, (std::set<std::string>{topic(3, kTopicLeafEvents), topic(4, kTopicLeafUnits)}));
}

TEST_F(MqttPublishOnSharedBroker, EmptyUnitsPublishNothing) {
    TestSubscriber live(sharedBrokerUrl(), filter());
    ASSERT_TRUE(live.ready());
    for (const json& empty : {json(nullptr), json::object(), json::array()}) {
        bus->fire_event(TransformedConditionEvent{master, 1, 0, 1, 2, "1.1", kStamp, empty});
    }
    // A marker after them: if they had been published they would arrive first.
    bus->fire_event(ConnectivityEvent{master, 2, kDisconnected, 1, 2, "1.1", 0, kStamp});
    auto first = live.next(5000ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->topic, topic(2, kTopicLeafEvents));
    EXPECT_NE(first->payload.find("\"DISCONNECTED\""), std::string::npos);
}

}  // namespace
