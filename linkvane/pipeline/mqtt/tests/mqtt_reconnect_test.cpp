// Broker loss and return, on a private broker that the test stops and restarts.
#include "linkvane/pipeline/mqtt/MqttClient.h"
#include "common/testing/MqttTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <thread>

using namespace veltra::qevo;
using namespace mqtttest;
using nlohmann::json;

namespace {

// A whole second, so that a stamp of kStamp + 1 is easy to tell apart in the payload: its fraction
// ends in 1 instead of being all zeros.
constexpr std::int64_t kStamp = 1729174721'000000000;
const std::string kMaster = "master1";

// Only port, state and stamp vary; the device behind the port stays the same in all tests.
ConnectivityEvent portEvent(int port, std::int32_t state, std::int64_t stamp = kStamp) {
    return ConnectivityEvent{kMaster, port, state, 310, 1234, "1.1", 0, stamp};
}

std::string eventTopic(int port) {
    return buildTopic(kMaster, port, kTopicLeafEvents);
}

// Everything a fresh subscriber finds retained on the broker, by topic.
std::map<std::string, Received> retainedOn(const std::string& url) {
    std::map<std::string, Received> found;
    // To a new subscription a broker sends its stored messages with the retain flag set, while
    // messages published later arrive without it. That is why a fresh subscriber is made for each
    // look and unflagged messages are skipped below.
    TestSubscriber subscriber(url, "veltra/#");
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(subscriber.ready());
    for (const auto& message : subscriber.drain(500ms)) {
        if (message.retained) {
            found[message.topic] = message;
        }
    }
    return found;
}

// The library's client, except that publish returns a token only once the
// library has completed its delivery, told the listener and dropped its own
// references: what happens when the broker acknowledges at once and the
// publishing thread is held up just after the message went out.
class DeliveredBeforePublishReturns : public mqtt::async_client {
public:
    explicit DeliveredBeforePublishReturns(const std::string& serverUri)
        : async_client(serverUri, kMqttClientId, kMaxQueuedMessages, nullptr) {}

    using async_client::publish;
    mqtt::delivery_token_ptr publish(mqtt::const_message_ptr message, void* userContext,
                                     mqtt::iaction_listener& listener) override {
        auto token = async_client::publish(std::move(message), userContext, listener);
        const auto giveUp = std::chrono::steady_clock::now() + 2s;
        while (token.use_count() > 1 && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
        }
        return token;
    }
};

class MqttBrokerRestart : public ::testing::Test {
protected:
    BrokerProcess broker;
    std::shared_ptr<dp::event_bus> bus = std::make_shared<dp::event_bus>();
    LogCapture log;
    std::unique_ptr<MqttClient> client;

    void startConnected() {
        ASSERT_TRUE(broker.start());
        connectClient(std::make_unique<MqttClient>(bus, broker.url()));
    }

    void connectClient(std::unique_ptr<MqttClient> connecting) {
        client = std::move(connecting);
        client->start();
        ASSERT_TRUE(eventually([&] { return client->isConnected(); }, 5000ms));
    }

    void loseBroker() {
        broker.stop();
        ASSERT_TRUE(eventually([&] { return !client->isConnected(); }, 5000ms));
    }

    // Three "EtherNet/IP gatherers" fire `rounds` port events and measurements of eight ports each.
    void firePortEventsOfThreeMastersAndCheckWhatIsRetained(int rounds);
};

TEST_F(MqttBrokerRestart, LossIsLoggedAndPublishingResumesWithin5sOfTheRestart) {
    startConnected();
    for (const auto outage : {0ms, 2000ms}) {
        SCOPED_TRACE("outage of " + std::to_string(outage.count()) + " ms");
        loseBroker();
        EXPECT_TRUE(eventually([&] { return log.contains("MQTT Connection lost. Cause: "); }, 2000ms));
        client->publish(buildTopic(kMaster, 1, kTopicLeafData), "{}", 0, false);
        EXPECT_TRUE(log.contains("Failed to send MQTT message. Not connected to broker."));
        std::this_thread::sleep_for(outage);

        ASSERT_TRUE(broker.start());
        const auto restarted = std::chrono::steady_clock::now();
        TestSubscriber subscriber(broker.url(), "veltra/#");
        ASSERT_TRUE(subscriber.ready());
        // The pipeline keeps firing; the first measurement that gets through marks the resumption.
        std::optional<Received> resumed;
        while (!resumed && std::chrono::steady_clock::now() - restarted < 5s) {
            bus->fire_event(TransformedMeasurementEvent{kMaster, 1, true, nowNanoseconds(), {{"Level", 1}}});
            resumed = subscriber.waitFor(buildTopic(kMaster, 1, kTopicLeafData), 50ms);
        }
        ASSERT_TRUE(resumed) << "no measurement within 5 s of the broker's restart";
    }
    EXPECT_GE(log.count("Connected to configured MQTT broker as qevo-linkvane. Cause: "), 3u);
}

TEST_F(MqttBrokerRestart, RetainedStateIsRestoredOnTheRestartedBroker) {
    startConnected();
    bus->fire_event(portEvent(1, kConnected));
    bus->fire_event(portEvent(2, kConnected));
    bus->fire_event(TransformedConditionEvent{kMaster, 1, 0, 310, 1234, "1.1", kStamp, {{"Level", "mm"}}});
    ASSERT_EQ(retainedOn(broker.url()).size(), 3u);

    loseBroker();
    // A change while the broker is away: the restarted broker must show it, not the old state.
    bus->fire_event(portEvent(2, kDisconnected, kStamp + 1));
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }, 5000ms));

    auto retained = retainedOn(broker.url());
    ASSERT_EQ(retained.size(), 3u);
    EXPECT_EQ(retained[eventTopic(1)].qos, 1);
    EXPECT_EQ(json::parse(retained[eventTopic(1)].payload)["data"]["event"], "CONNECTED");
    EXPECT_EQ(json::parse(retained[eventTopic(2)].payload)["data"]["event"], "DISCONNECTED");
    EXPECT_EQ(json::parse(retained[eventTopic(2)].payload)["timestamp"], "2024-10-17T14:18:41.000000001Z");
    EXPECT_EQ(retained[buildTopic(kMaster, 1, kTopicLeafUnits)].payload,
              R"({"data":{"Level":"mm"},"timestamp":"2024-10-17T14:18:41.000000000Z","type":"unitsFromDevice"})");
}

TEST_F(MqttBrokerRestart, PortStateFromBeforeTheFirstConnectionIsPublishedButMeasurementsAreNot) {
    ASSERT_TRUE(broker.start());
    client = std::make_unique<MqttClient>(bus, broker.url());
    // Fired after construction but before start(): the client has to listen on the bus from its
    // constructor on, or this state would be lost.
    bus->fire_event(portEvent(3, kConnected));
    bus->fire_event(TransformedMeasurementEvent{kMaster, 3, true, kStamp, {{"Level", 1}}});
    // Subscribing before start() makes sure that the client's very first message is seen.
    TestSubscriber subscriber(broker.url(), "veltra/#");
    ASSERT_TRUE(subscriber.ready());
    client->start();
    auto first = subscriber.next(5000ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->topic, eventTopic(3));
    EXPECT_EQ(first->qos, 1);
    EXPECT_FALSE(subscriber.next(300ms)) << "a measurement offered while unconnected must be dropped";
}

// A broker that stops reading while large payloads keep coming: what waits
// to be published stays bounded, the oldest go, and once the broker reads
// again the newest arrive.
TEST_F(MqttBrokerRestart, StalledBrokerHoldsBoundedBytesAndGetsTheNewestWhenItReadsAgain) {
    startConnected();
    TestSubscriber subscriber(broker.url(), "veltra/#");
    ASSERT_TRUE(subscriber.ready());
    broker.pause();
    const std::string big(200 * 1024, 'z');
    constexpr int kSent = 200;  // 40 MB
    std::size_t mostWaiting = 0;
    for (int i = 0; i < kSent; ++i) {
        bus->fire_event(TransformedMeasurementEvent{kMaster, 1, true, kStamp + i, {{"n", i}, {"big", big}}});
        mostWaiting = std::max(mostWaiting, client->outgoingBytes());
    }
    EXPECT_LE(mostWaiting, kMaxOutgoingBytes + big.size() + 1024);
    EXPECT_GT(client->droppedMessages(), 0u);
    broker.resume();
    int last = -1;
    while (auto received = subscriber.next(3000ms)) {
        const auto payload = json::parse(received->payload, nullptr, false);
        const json items = payload.is_object() ? payload["data"]["items"] : json();
        if (!items.is_object() || !items.contains("n")) {
            continue;
        }
        last = items["n"].get<int>();
        if (last == kSent - 1) {
            break;
        }
    }
    EXPECT_EQ(last, kSent - 1) << "the newest measurement went out";
    EXPECT_TRUE(eventually([&] { return client->outgoingBytes() == 0; }, 5000ms));
}

// The gatherers of EtherNet/IP masters send their port events from threads of
// their own while the library completes earlier deliveries on its threads.
// Every message's token is handed back and forth between them; under
// ThreadSanitizer this case shows whether a token can be let go by one side
// while the other still works on it. The second pass makes the worst order
// certain for every message: the library is done with the token before the
// publishing thread gets it back, so it is the publishing thread that lets go
// of the last reference. Without the sanitizer it checks that the last state
// of every port is what the broker keeps.
TEST_F(MqttBrokerRestart, PortEventsOfSeveralMastersWhileDeliveriesCompleteLeaveEveryLastStateRetained) {
    ASSERT_TRUE(broker.start());
    for (const bool deliveredFirst : {false, true}) {
        SCOPED_TRACE(deliveredFirst ? "each delivery completed before publish returned" : "the library's client");
        client.reset();
        connectClient(deliveredFirst
                          ? std::make_unique<MqttClient>(bus, std::make_shared<DeliveredBeforePublishReturns>(broker.url()))
                          : std::make_unique<MqttClient>(bus, broker.url()));
        // Each delivery waited for takes a round trip: fewer rounds, every one of them in the worst order.
        firePortEventsOfThreeMastersAndCheckWhatIsRetained(deliveredFirst ? 10 : 150);
    }
}

void MqttBrokerRestart::firePortEventsOfThreeMastersAndCheckWhatIsRetained(const int rounds) {
    constexpr int kMasters = 3;
    constexpr int kPorts = 8;
    std::vector<std::thread> gatherers;
    for (int m = 0; m < kMasters; ++m) {
        gatherers.emplace_back([&, m] {
            const std::string master = "master" + std::to_string(m + 2);
            for (int round = 0; round < rounds; ++round) {
                for (int port = 0; port < kPorts; ++port) {
                    const std::int32_t state = (round + port) % 2 == 0 ? kConnected : kDisconnected;
                    bus->fire_event(ConnectivityEvent{master, port, state, 310, 1234, "1.1", 0, kStamp + round});
                    bus->fire_event(TransformedMeasurementEvent{master, port, true, kStamp + round, {{"n", round}}});
                }
                if (round % 10 == 0) {
                    std::this_thread::sleep_for(1ms);  // lets deliveries finish while others are being handed over
                }
            }
        });
    }
    for (auto& thread : gatherers) {
        thread.join();
    }
    ASSERT_TRUE(eventually([&] { return client->outgoingBytes() == 0; }, 10000ms));
    // Every token is let go once the library is done with it.
    EXPECT_TRUE(eventually([&] { return client->heldTokens() == 0; }, 3000ms)) << client->heldTokens();

    auto retained = retainedOn(broker.url());
    for (int m = 0; m < kMasters; ++m) {
        for (int port = 0; port < kPorts; ++port) {
            const std::string topic = buildTopic("master" + std::to_string(m + 2), port, kTopicLeafEvents);
            ASSERT_EQ(retained.count(topic), 1u) << topic;
            const auto data = json::parse(retained[topic].payload)["data"];
            EXPECT_EQ(data["event"], (rounds - 1 + port) % 2 == 0 ? "CONNECTED" : "DISCONNECTED") << topic;
        }
    }
}

// A client that never reached its broker, and one whose broker went away: both let go promptly.
TEST(MqttShutdown, ReturnsWithin2sWithoutBroker) {
    for (const bool everConnected : {false, true}) {
        SCOPED_TRACE(everConnected ? "broker lost" : "broker never reached");
        BrokerProcess broker;
        auto bus = std::make_shared<dp::event_bus>();
        auto client = std::make_unique<MqttClient>(bus, broker.url());
        if (everConnected) {
            ASSERT_TRUE(broker.start());
            client->start();
            ASSERT_TRUE(eventually([&] { return client->isConnected(); }, 5000ms));
            broker.stop();
            ASSERT_TRUE(eventually([&] { return !client->isConnected(); }, 5000ms));
        } else {
            LogCapture log;
            client->start();
            // A try that really fails is still reported.
            EXPECT_TRUE(eventually(
                [&] { return log.contains("Failed to connect to MQTT broker " + broker.url() + "."); }, 5000ms));
        }
        // Let it reach its retry sleep or its library's reconnect wait.
        std::this_thread::sleep_for(1200ms);
        const auto begin = std::chrono::steady_clock::now();
        client->join();
        client.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    }
}

}  // namespace
