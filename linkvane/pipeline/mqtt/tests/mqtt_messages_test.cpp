/*
 * Checks the MQTT message builders as plain functions and then the bookkeeping of the outgoing
 * queue, with no broker taking part. The builders get fixed time stamps, and their topic, payload
 * text, QoS and retain flag are compared with literals. Comparing payloads as text works because
 * nlohmann::json keeps object keys sorted, so key order is part of what is pinned here. The queue
 * test uses messages of equal size and follows the waiting and in-flight bytes from step to step.
 */
#include "linkvane/pipeline/mqtt/MqttMessages.h"
#include "linkvane/pipeline/mqtt/OutgoingQueue.h"

#include "linkvane/core/events/Events.h"

#include <gtest/gtest.h>

using namespace veltra::qevo;
using nlohmann::json;

namespace {

// 2024-10-17T14:18:41.000000005Z
constexpr std::int64_t kStamp = 1729174721'000000005;

// Filled by position in the tests, so the member order is part of its use.
struct Expected {
    std::string topic;
    std::string payload;
    int qos;
    bool retained;
};

// Uses EXPECT rather than ASSERT so that one wrong field does not hide the others.
void expectMessage(const MqttMessage& actual, const Expected& expected) {
    EXPECT_EQ(actual.topic, expected.topic);
    EXPECT_EQ(actual.payload, expected.payload);
    EXPECT_EQ(actual.qos, expected.qos);
    EXPECT_EQ(actual.retained, expected.retained);
}

}  // namespace

TEST(MqttMessages, PortEventsAreRetainedQos1WithBothStatesSpelledOut) {
    // The device id goes in as 0x123456 and must come out as the decimal number 1193046.
    expectMessage(makePortEventMessage("master1", 2, kStamp, 310, 0x123456, kConnected),
                  {"veltra/qevo/master1/iolink/devices/port2/events",
                   R"({"data":{"deviceId":1193046,"event":"CONNECTED","vendorId":310},"origin":"IOLINK",)"
                   R"("timestamp":"2024-10-17T14:18:41.000000005Z","type":"iolinkPortEvent"})",
                   1, true});
    // Every state other than connected reads as a disconnection.
    for (const std::int32_t state : {kDisconnected, 7}) {
        // Port 0 must show up as port0: the number goes into the topic as given, without an
        // offset.
        expectMessage(makePortEventMessage("master3", 0, kStamp, 1, 2, state),
                      {"veltra/qevo/master3/iolink/devices/port0/events",
                       R"({"data":{"deviceId":2,"event":"DISCONNECTED","vendorId":1},"origin":"IOLINK",)"
                       R"("timestamp":"2024-10-17T14:18:41.000000005Z","type":"iolinkPortEvent"})",
                       1, true});
    }
}

TEST(MqttMessages, MeasurementsGoToTheDecodedOrTheRawLeaf) {
    struct Case {
        const char* name;
        // Null means that nothing is left to send, and it must arrive as items null, not as an
        // empty object.
        json data;
        bool valid;
        Expected expected;
    };
    // The member rawData decides the leaf: with it the message goes to databytes and carries just
    // the byte array, so the extra note is left out; without it the whole object goes under items.
    // The byte 0xFF must become EF BF BD, the UTF-8 form of U+FFFD, because a default nlohmann
    // dump would throw on it. Its literal is split before the b, which is a hexadecimal digit and
    // would otherwise join the escape.
    const std::vector<Case> cases = {
        {"decoded items, keys sorted",
         {{"Temperature", 21.5}, {"Distance", 120}, {"Alarm", false}},
         true,
         {"veltra/qevo/master1/iolink/devices/port1/data/fromdevice",
          R"({"data":{"isValid":true,"items":{"Alarm":false,"Distance":120,"Temperature":21.5}},)"
          R"("timestamp":"2024-10-17T14:18:41.000000005Z","type":"dataFromDevice"})",
          0, false}},
        {"every item disabled",
         nullptr,
         false,
         {"veltra/qevo/master1/iolink/devices/port1/data/fromdevice",
          R"({"data":{"isValid":false,"items":null},"timestamp":"2024-10-17T14:18:41.000000005Z",)"
          R"("type":"dataFromDevice"})",
          0, false}},
        {"raw bytes of a device without IODD",
         {{"rawData", {16, 32}}},
         true,
         {"veltra/qevo/master1/iolink/devices/port1/databytes/fromdevice",
          R"({"data":{"bytes":[16,32],"isValid":true},"timestamp":"2024-10-17T14:18:41.000000005Z",)"
          R"("type":"dataBytesFromDevice"})",
          0, false}},
        {"a script's extra members beside the raw bytes stay inside",
         {{"rawData", {1}}, {"note", "x"}},
         true,
         {"veltra/qevo/master1/iolink/devices/port1/databytes/fromdevice",
          R"({"data":{"bytes":[1],"isValid":true},"timestamp":"2024-10-17T14:18:41.000000005Z",)"
          R"("type":"dataBytesFromDevice"})",
          0, false}},
        {"non-ASCII text unescaped",
         {{"Name", "Füllstand °C"}},
         true,
         {"veltra/qevo/master1/iolink/devices/port1/data/fromdevice",
          R"({"data":{"isValid":true,"items":{"Name":"Füllstand °C"}},)"
          R"("timestamp":"2024-10-17T14:18:41.000000005Z","type":"dataFromDevice"})",
          0, false}},
        {"bytes that are not UTF-8 are replaced, not fatal",
         {{"Name", std::string("a\xff" "b")}},
         true,
         {"veltra/qevo/master1/iolink/devices/port1/data/fromdevice",
          "{\"data\":{\"isValid\":true,\"items\":{\"Name\":\"a\xEF\xBF\xBD" "b\"}},"
          R"("timestamp":"2024-10-17T14:18:41.000000005Z","type":"dataFromDevice"})",
          0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectMessage(makeMeasurementMessage(c.valid, "master1", 1, kStamp, c.data), c.expected);
    }
}

TEST(MqttMessages, UnitsLeaveOutMissingUnitsAndAreRetainedQos1) {
    const std::string topic = "veltra/qevo/master2/iolink/devices/port4/units";
    expectMessage(makeUnitsMessage("master2", 4, kStamp, {{"Temperature", "°C"}, {"Counter", kMissingUnit}}),
                  {topic,
                   R"({"data":{"Temperature":"°C"},"timestamp":"2024-10-17T14:18:41.000000005Z",)"
                   R"("type":"unitsFromDevice"})",
                   1, true});
    // With no unit left the data becomes null rather than {}, yet a retained message is still
    // built.
    expectMessage(makeUnitsMessage("master2", 4, kStamp, {{"A", kMissingUnit}, {"B", kMissingUnit}}),
                  {topic,
                   R"({"data":null,"timestamp":"2024-10-17T14:18:41.000000005Z","type":"unitsFromDevice"})", 1,
                   true});
}

TEST(MqttMessages, OnlyNullEmptyObjectAndEmptyArrayCountAsNoUnits) {
    EXPECT_TRUE(unitsAreEmpty(nullptr));
    EXPECT_TRUE(unitsAreEmpty(json::object()));
    EXPECT_TRUE(unitsAreEmpty(json::array()));
    // The check looks at the container and not at its values: one entry counts as units even if
    // that unit is missing.
    EXPECT_FALSE(unitsAreEmpty({{"A", kMissingUnit}}));
}

TEST(MqttMessages, TimestampsAlwaysCarryNineFractionalDigits) {
    // A whole second is the case where a formatter might drop the fraction, so all nine zeros are
    // expected.
    const auto payload = json::parse(makePortEventMessage("m", 1, 1729174721'000000000, 0, 0, kConnected).payload);
    EXPECT_EQ(payload["timestamp"], "2024-10-17T14:18:41.000000000Z");
}

TEST(MqttOutgoingQueue, BeyondTheByteBoundTheOldestWaitingGoAndTheWindowLimitsWhatIsHandedOut) {
    OutgoingQueue queue(1000, 300);
    // One byte of topic plus 99 of payload makes 100 bytes per message, and the first payload
    // letter tells which one it is: 0 gives 'a', 3 gives 'd'.
    const auto message = [](int n) { return MqttMessage{"t", std::string(99, static_cast<char>('a' + n)), 0, false}; };
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(queue.push(message(n)), 0u);
    }
    // The window takes three of 100 bytes; the fourth waits.
    EXPECT_EQ(queue.take()->payload[0], 'a');
    EXPECT_EQ(queue.take()->payload[0], 'b');
    EXPECT_EQ(queue.take()->payload[0], 'c');
    EXPECT_EQ(queue.push(message(3)), 0u);
    EXPECT_FALSE(queue.take());
    EXPECT_EQ(queue.inFlightBytes(), 300u);
    // 300 in flight and 700 waiting fill the bound: each further push drops the oldest waiting.
    for (int n = 4; n < 10; ++n) {
        EXPECT_EQ(queue.push(message(n)), 0u);
    }
    // This push would make 1100 bytes against the bound of 1000, so 'd' goes and the waiting part
    // stays at 700.
    EXPECT_EQ(queue.push(message(10)), 1u);
    EXPECT_EQ(queue.waitingBytes(), 700u);
    // Reporting 100 bytes as delivered leaves 200 in flight, so one more message of 100 fits the
    // window of 300.
    queue.delivered(100);
    ASSERT_TRUE(queue.ready());
    EXPECT_EQ(queue.take()->payload[0], 'a' + 4) << "'d' was the oldest and went";
    // A message larger than the window still goes out once nothing else is in flight.
    OutgoingQueue small(1000, 10);
    // Here 100 bytes meet a window of 10. The first take succeeds because nothing is in flight;
    // the second has to wait until those 100 bytes are reported as delivered.
    small.push(message(0));
    EXPECT_TRUE(small.take());
    small.push(message(1));
    EXPECT_FALSE(small.take());
    small.delivered(100);
    EXPECT_TRUE(small.take());
}
