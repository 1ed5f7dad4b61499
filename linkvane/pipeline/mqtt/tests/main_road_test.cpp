// The main road end to end: coprocessor-sim hosts the simulated devices,
// linkvane reads them through its on-board master and publishes on a broker of
// the test's own, where a subscriber checks what arrives.
#include "common/testing/LinkvaneProcess.h"
#include "common/testing/TempDir.h"
#include "common/testing/MqttTestSupport.h"
#include "sim/coprocessor/tests/CoprocessorSimProcess.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace mqtttest;
using nlohmann::json;

namespace {

// Ends in "port" so that topicOf can append the number directly. The text is spelled out here
// instead of coming from buildTopic, so a change to the published topics fails these tests.
const std::string kTopicBase = "veltra/qevo/master1/iolink/devices/port";

// topicOf(2, "units") gives "veltra/qevo/master1/iolink/devices/port2/units".
std::string topicOf(int port, const std::string& leaf) {
    return kTopicBase + std::to_string(port) + "/" + leaf;
}

// The linkvane program with a HOME of its own, ended on every path.
// Compact JSON with sorted keys: exactly what parsing and dumping again gives.
void expectCompactSorted(const std::string& payload) {
    // nlohmann's default object type orders its keys and dump() without an indent writes no
    // whitespace, so {"b":1,"a":2} comes back as {"a":2,"b":1} and fails, as would any added
    // space.
    EXPECT_EQ(json::parse(payload).dump(), payload);
}

void expectTimestamp(const json& payload) {
    static const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$)");
    ASSERT_TRUE(payload.contains("timestamp"));
    EXPECT_TRUE(std::regex_match(payload["timestamp"].get<std::string>(), shape)) << payload["timestamp"];
}

// Comparing the whole key set catches an unexpected key as well as a missing one.
std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.insert(key);
    }
    return keys;
}

class MainRoad : public ::testing::Test {
protected:
    // Declared first because `home` is initialized from it, and because members are destroyed in
    // reverse order: the directory outlives the processes that use it.
    veltra::testing::TempDir homeDir{"lv-main-road"};
    fs::path home = homeDir.path();
    fs::path configDir;
    int restPort = 0;
    BrokerProcess broker;
    std::unique_ptr<veltra::sim::testing::CoprocessorSimProcess> sim;
    std::unique_ptr<veltra::testing::LinkvaneChild> linkvane;

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running. TearDown still runs, with both
        // process pointers null, which reset() accepts.
        if (fs::exists("/var/lib/linkvane")) {
            GTEST_SKIP() << "/var/lib/linkvane exists: linkvane would use it instead of the test's HOME";
        }
        configDir = home / ".config" / "linkvane";
        fs::create_directories(configDir / "iodds");
        // Chosen before the config is written, since linkvane and the test's HTTP client must use
        // the same port.
        restPort = freeLoopbackPort();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before linkvane can read it. The broker's URL goes in before the broker is
        // started.
        std::ofstream(configDir / "config.json") << json{{"loglevel", "info"},
                                                          {"mqttBrokerUrl", broker.url()},
                                                          {"mqttInterval", 250},
                                                          {"productInfo", "/etc/ovi/product-info.json"},
                                                          {"restIp", "127.0.0.1"},
                                                          {"restPort", restPort}}
                                                         .dump(2);
        // The devices on ports 1 and 2 are described (port 2's with a condition variable, so its
        // units are reported); the one on port 3 is not, so its bytes go out raw.
        for (const char* iodd : {"1234_70001_1.1", "1234_70002_1.1"}) {
            fs::copy(fs::path(LV_SOURCE_DIR) / "sim" / "iodds" / iodd, configDir / "iodds" / iodd,
                     fs::copy_options::recursive);
        }
        ASSERT_TRUE(broker.start());
        // The simulator has to exist before startLinkvane, which passes its socket path on.
        // linkvane itself is left to each test, so that a test can subscribe first.
        sim = std::make_unique<veltra::sim::testing::CoprocessorSimProcess>();
    }

    void TearDown() override {
        // linkvane goes first, while the simulator it reads from is still there.
        linkvane.reset();
        sim.reset();
    }

    void startLinkvane() {
        linkvane = std::make_unique<veltra::testing::LinkvaneChild>(std::vector<std::string>{
            "HOME=" + home.string(), "PATH=/usr/bin:/bin", "IOL_COPROCESSOR_SIM=" + sim->socketPath()});
        ASSERT_TRUE(linkvane->running());
    }

    // Collects messages until every topic in `wanted` has been seen, keeping the last of each.
    std::map<std::string, Received> collect(TestSubscriber& subscriber, const std::set<std::string>& wanted,
                                            std::chrono::milliseconds timeout) {
        // Every topic that arrives is kept, not just the wanted ones. With A and B wanted, the
        // arrivals A, C, A, B give three entries, A's being the second one. On a timeout the
        // partial map is returned, and the caller has to check it.
        std::map<std::string, Received> seen;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            bool complete = true;
            for (const auto& topic : wanted) {
                complete = complete && seen.count(topic) > 0;
            }
            if (complete) {
                break;
            }
            // Waiting in short slices lets the loop look at the deadline again even when nothing
            // arrives.
            if (auto message = subscriber.next(100ms)) {
                seen[message->topic] = *message;
            }
        }
        return seen;
    }

    // Streamed into assertions, so the log is fetched only when one fails. Empty while linkvane
    // has not been started.
    std::string failureContext() const { return linkvane ? "\n--- linkvane log ---\n" + linkvane->text() : ""; }
};

TEST_F(MainRoad, PortEventsDecodedAndRawDataAndUnitsReachTheBrokerInTheirShapes) {
    // Subscribed before linkvane starts, so its first messages are seen as they are published.
    TestSubscriber live(broker.url(), "veltra/#");
    ASSERT_TRUE(live.ready());
    startLinkvane();
    const std::set<std::string> wanted = {topicOf(1, "events"),          topicOf(2, "events"),
                                          topicOf(3, "events"),          topicOf(1, "data/fromdevice"),
                                          topicOf(2, "data/fromdevice"), topicOf(3, "databytes/fromdevice"),
                                          topicOf(2, "units")};
    auto seen = collect(live, wanted, 20000ms);
    for (const auto& topic : wanted) {
        // Has to stop the test here: further down, seen[...] would insert an empty entry for a
        // missing topic, and parsing its payload would throw.
        ASSERT_TRUE(seen.count(topic)) << "nothing on " << topic << failureContext();
    }

    for (int port = 1; port <= 3; ++port) {
        SCOPED_TRACE("port event " + std::to_string(port));
        const auto& message = seen[topicOf(port, "events")];
        // A broker delivers at the lower of the publishing and the subscribed QoS, so 1 here shows
        // that the subscription allows at least 1. The 0 seen on measurements below therefore
        // comes from the publisher.
        EXPECT_EQ(message.qos, 1);
        expectCompactSorted(message.payload);
        const auto payload = json::parse(message.payload);
        EXPECT_EQ(keysOf(payload), (std::set<std::string>{"data", "origin", "timestamp", "type"}));
        // The simulated device ids follow the port: port 2 has 70002, as in the name of its
        // description directory 1234_70002_1.1.
        EXPECT_EQ(payload["data"], (json{{"deviceId", 70000 + port}, {"event", "CONNECTED"}, {"vendorId", 1234}}));
        EXPECT_EQ(payload["origin"], "IOLINK");
        EXPECT_EQ(payload["type"], "iolinkPortEvent");
        expectTimestamp(payload);
    }
    for (int port : {1, 2}) {
        SCOPED_TRACE("decoded data " + std::to_string(port));
        const auto& message = seen[topicOf(port, "data/fromdevice")];
        EXPECT_EQ(message.qos, 0);
        expectCompactSorted(message.payload);
        const auto payload = json::parse(message.payload);
        EXPECT_EQ(keysOf(payload), (std::set<std::string>{"data", "timestamp", "type"}));
        EXPECT_EQ(payload["type"], "dataFromDevice");
        EXPECT_EQ(keysOf(payload["data"]), (std::set<std::string>{"isValid", "items"}));
        // Only the type is checked; either value of the flag is accepted.
        EXPECT_TRUE(payload["data"]["isValid"].is_boolean());
        EXPECT_TRUE(payload["data"]["items"].is_object() && !payload["data"]["items"].empty()) << message.payload;
        expectTimestamp(payload);
    }
    {
        SCOPED_TRACE("raw data 3");
        const auto& message = seen[topicOf(3, "databytes/fromdevice")];
        EXPECT_EQ(message.qos, 0);
        expectCompactSorted(message.payload);
        const auto payload = json::parse(message.payload);
        EXPECT_EQ(payload["type"], "dataBytesFromDevice");
        EXPECT_EQ(keysOf(payload["data"]), (std::set<std::string>{"bytes", "isValid"}));
        ASSERT_TRUE(payload["data"]["bytes"].is_array());
        EXPECT_FALSE(payload["data"]["bytes"].empty());
        for (const auto& byte : payload["data"]["bytes"]) {
            // The parser stores non-negative integers as unsigned, so a byte written as a signed
            // value, such as -1 for 255, fails the first half, and get() is then not reached.
            EXPECT_TRUE(byte.is_number_unsigned() && byte.get<unsigned>() <= 255) << byte;
        }
        expectTimestamp(payload);
    }
    {
        SCOPED_TRACE("units 2");
        const auto& message = seen[topicOf(2, "units")];
        EXPECT_EQ(message.qos, 1);
        expectCompactSorted(message.payload);
        const auto payload = json::parse(message.payload);
        EXPECT_EQ(payload["type"], "unitsFromDevice");
        // "data" is null when no unit could be resolved, so this also demands that a real set of
        // units was sent.
        ASSERT_TRUE(payload["data"].is_object()) << message.payload;
        for (const auto& [item, unit] : payload["data"].items()) {
            EXPECT_TRUE(unit.is_string() && unit != "Missing Unit") << item;
        }
        expectTimestamp(payload);
    }

    // A subscriber that comes later finds the state of each port, and no measurement.
    TestSubscriber later(broker.url(), "veltra/#");
    ASSERT_TRUE(later.ready());
    std::set<std::string> retained;
    // Retained messages come first, right after subscribing; live measurements keep coming after them.
    for (const auto& message : later.drain(1500ms)) {
        // The broker sets this flag on stored messages it sends for a new subscription and clears
        // it on live ones, which separates the two in the same stream.
        if (message.retained) {
            retained.insert(message.topic);
        }
    }
    for (int port = 1; port <= 3; ++port) {
        EXPECT_TRUE(retained.count(topicOf(port, "events"))) << port;
    }
    EXPECT_TRUE(retained.count(topicOf(2, "units")));
    for (const auto& topic : retained) {
        // "fromdevice" ends both measurement leaves, decoded and raw, so one search covers them.
        EXPECT_EQ(topic.find("fromdevice"), std::string::npos) << topic;
    }
}

TEST_F(MainRoad, InstallingAScriptChangesThePublishedItems) {
    TestSubscriber live(broker.url(), "veltra/#");
    ASSERT_TRUE(live.ready());
    startLinkvane();
    const auto before = live.waitFor(topicOf(1, "data/fromdevice"), 20000ms);
    ASSERT_TRUE(before) << failureContext();
    // Without this, finding the marker later would not prove that the script put it there.
    EXPECT_FALSE(json::parse(before->payload)["data"]["items"].contains("scriptMarker"));

    httplib::Client rest("127.0.0.1", restPort);
    rest.set_connection_timeout(5);
    rest.set_read_timeout(5);
    // The loop copies the decoded items into the result; without it the marker would be the only
    // item and the size check at the end would fail.
    const std::string script =
        "function transform(info, data)\n"
        "  local out = {}\n"
        "  for k, v in pairs(data) do out[k] = v end\n"
        "  out.scriptMarker = 42\n"
        "  return out\n"
        "end\n";
    auto answer = rest.Post("/internal/qevo/v2/scripting/master1port1/content/e2e", {{"X-ROLE", "ADMIN"}}, script,
                            "text/plain");
    // The result is false when no HTTP response came at all, so it must be tested before the
    // status is read.
    ASSERT_TRUE(answer) << "REST API not reachable" << failureContext();
    EXPECT_LT(answer->status, 300) << answer->body;

    // Measurements made before the script took effect may still arrive. They lack the marker, get
    // the default 0 and are passed over.
    const auto after = live.waitFor(topicOf(1, "data/fromdevice"), 5000ms, [](const Received& message) {
        return json::parse(message.payload)["data"]["items"].value("scriptMarker", 0) == 42;
    });
    ASSERT_TRUE(after) << "no scripted measurement within 5 s" << failureContext();
    const auto items = json::parse(after->payload)["data"]["items"];
    EXPECT_GT(items.size(), 1u) << "the script keeps the decoded items beside its own";
}

TEST_F(MainRoad, BrokerRestartIsLoggedAndPublishingAndRetainedStateComeBackWithin5s) {
    startLinkvane();
    {
        TestSubscriber first(broker.url(), "veltra/#");
        ASSERT_TRUE(first.ready());
        // Proves that linkvane is connected; otherwise stopping the broker would give it no
        // connection to lose.
        ASSERT_TRUE(first.waitFor(topicOf(1, "data/fromdevice"), 20000ms)) << failureContext();
    }
    broker.stop();
    // The broker stays down until linkvane has noticed the loss, so what follows is a real
    // reconnection.
    ASSERT_TRUE(eventually([&] { return linkvane->logged("MQTT Connection lost. Cause: "); }, 5000ms))
        << failureContext();
    ASSERT_TRUE(broker.start());
    // Taken once the broker is up, so its own start does not count towards the 5 s.
    const auto restarted = std::chrono::steady_clock::now();
    TestSubscriber after(broker.url(), "veltra/#");
    ASSERT_TRUE(after.ready());
    // The restarted broker kept nothing; the port states it shows were sent again by linkvane.
    auto seen = collect(after, {topicOf(1, "data/fromdevice"), topicOf(1, "events"), topicOf(2, "events"),
                                topicOf(3, "events"), topicOf(2, "units")},
                        5000ms);
    const auto resumedAfter = std::chrono::steady_clock::now() - restarted;
    // Also fails whenever collect ran into its timeout, because its 5 s began after `restarted`.
    // The checks below then tell which topic was missing.
    EXPECT_LT(resumedAfter, 5s);
    // Measurements are neither retained nor replayed, so one arriving here was published after the
    // restart.
    EXPECT_TRUE(seen.count(topicOf(1, "data/fromdevice"))) << "publishing did not resume" << failureContext();
    for (int port = 1; port <= 3; ++port) {
        EXPECT_TRUE(seen.count(topicOf(port, "events"))) << "port state " << port << " not restored";
    }
    EXPECT_TRUE(seen.count(topicOf(2, "units"))) << "units not restored";
}

TEST_F(MainRoad, ShutdownWithoutBrokerEndsWithin2s) {
    startLinkvane();
    TestSubscriber live(broker.url(), "veltra/#");
    ASSERT_TRUE(live.ready());
    ASSERT_TRUE(live.waitFor(topicOf(1, "data/fromdevice"), 20000ms)) << failureContext();
    broker.stop();
    // Waiting for the logged loss makes sure the stop below meets linkvane without a connection,
    // while its thread is trying to get one back.
    ASSERT_TRUE(eventually([&] { return linkvane->logged("MQTT Connection lost. Cause: "); }, 5000ms));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's own work at the end (the leak scan of every thread's memory) is part
    // of the process's end and takes seconds on a busy machine; the 2 s are linkvane's.
    constexpr auto grace = 6000ms;
#else
    constexpr auto grace = 2000ms;
#endif
    EXPECT_TRUE(linkvane->stop(grace)) << "no orderly end within " << grace.count() << " ms" << failureContext();
}

}  // namespace
