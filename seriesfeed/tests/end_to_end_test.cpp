// seriesfeed as a program between the real broker and the real database:
// linkvane on coprocessor-sim publishes, seriesfeed writes, the database is
// queried; then the broker is restarted, and the program is stopped by
// SIGINT and SIGTERM with points still batched.
#include "common/testing/SpawnedProcess.h"
#include "common/testing/MqttTestSupport.h"
#include "seriesfeed/tests/InfluxTestSupport.h"
#include "sim/coprocessor/tests/CoprocessorSimProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace influxtest;

namespace {

const std::string kDb = "gateway";

class SeriesfeedEndToEnd : public ::testing::Test {
protected:
    TempDir dir{"sf-e2e"};
    mqtttest::BrokerProcess broker;
    InfluxProcess influx;
    std::unique_ptr<V2Stand> stand;
    std::unique_ptr<SeriesfeedProcess> feed;

    void SetUp() override {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(influx.start());
        influx.createDatabase(kDb);
        stand = std::make_unique<V2Stand>(influx);
        ASSERT_TRUE(stand->ready());
    }
    void TearDown() override {
        feed.reset();
        stand.reset();
    }

    // The process id in the client id keeps two test processes apart: an MQTT broker drops an
    // existing connection when another client connects with the same id.
    std::vector<std::string> flags(const std::string& socket) const {
        return {"--log-level", "0", "--mqtt-broker", broker.url(), "--mqtt-clientid",
                "sf-e2e-" + std::to_string(::getpid()), "--influx-url", "http://localhost",
                "--influx-socketPath", socket, "--influx-dbname", kDb, "--influx-admin", "admin:test"};
    }
    // Returns only after the log shows the subscription, since the broker does not deliver
    // ordinary messages published before it. Tests can therefore publish right after this call and
    // expect their points to be counted.
    void startFeed() {
        feed = std::make_unique<SeriesfeedProcess>(dir / "home", flags(stand->socketPath()));
        ASSERT_TRUE(feed->waitForLog("Subscribed to: veltra/#", 1, 30s)) << feed->logText();
    }
    // Counts rows, not points: points with the same timestamp and tags share one row. The database
    // leaves "series" out of the answer when nothing matches, which is read here as zero.
    long long rows(const std::string& measurement) const {
        const auto answer = influx.query("SELECT * FROM " + quoted(measurement), kDb);
        const auto& result = answer["results"][0];
        return result.contains("series") ? static_cast<long long>(result["series"][0]["values"].size()) : 0;
    }
};

// Checks the feed against an independent witness: the watcher receives the same messages from the
// broker, and the lambda below works out from them which rows and columns the database must hold
// in the end.
TEST_F(SeriesfeedEndToEnd, LinkvaneMeasurementsLandAsPointsNamedByPortTaggedByMasterWithUnits) {
    if (fs::exists("/var/lib/linkvane")) {
        GTEST_SKIP() << "/var/lib/linkvane exists: linkvane would use it instead of the test's HOME";
    }
    startFeed();
    // Everything linkvane publishes from now on reaches both this subscriber and seriesfeed.
    mqtttest::TestSubscriber watcher(broker.url(), "veltra/#");
    ASSERT_TRUE(watcher.ready());

    // This directory is passed as HOME to the linkvane process below, so its configuration is put
    // in place before the process starts.
    const fs::path home = dir / "linkvane-home";
    const fs::path config = home / ".config" / "linkvane";
    fs::create_directories(config / "iodds");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // well before linkvane reads it.
    std::ofstream(config / "config.json") << json{{"loglevel", "info"},
                                                   {"mqttBrokerUrl", broker.url()},
                                                   {"mqttInterval", 250},
                                                   {"productInfo", "/etc/ovi/product-info.json"},
                                                   {"restIp", "127.0.0.1"},
                                                   {"restPort", mqtttest::freeLoopbackPort()}}
                                                  .dump(2);
    for (const char* iodd : {"1234_70001_1.1", "1234_70002_1.1"}) {
        fs::copy(fs::path(LV_SOURCE_DIR) / "sim" / "iodds" / iodd, config / "iodds" / iodd,
                 fs::copy_options::recursive);
    }
    // Declared before linkvane because its socket path goes into linkvane's environment; being
    // destroyed in reverse order, it also outlives that process.
    veltra::sim::testing::CoprocessorSimProcess sim;
    proctest::SpawnedProcess linkvane;
    ASSERT_TRUE(linkvane.start(std::string(LV_BINARY_DIR) + "/bin/linkvane", {},
                               {.inherit = false,
                                .remove = {},
                                .set = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                        "IOL_COPROCESSOR_SIM=" + sim.socketPath()}},
                               (home / "linkvane.log").string()));
    // Count what linkvane publishes for a while, then stop it and let the last messages arrive.
    std::map<std::string, long long> messages;  // port -> data messages with at least one number or switch
    // Holds, per port, the column names expected in the database, with the unit included where one
    // was known when the value arrived.
    std::map<std::string, std::set<std::string>> items;
    std::map<std::string, json> units;
    // Messages must be taken in order of arrival, because a column name depends on the units seen
    // so far. For veltra/qevo/master1/iolink/devices/port1/data/fromdevice, rest is
    // port1/data/fromdevice and port is port1; topics outside the prefix are ignored.
    const auto take = [&](const mqtttest::Received& message) {
        const std::string prefix = "veltra/qevo/master1/iolink/devices/";
        if (message.topic.rfind(prefix, 0) != 0) return;
        const std::string rest = message.topic.substr(prefix.size());
        const std::string port = rest.substr(0, rest.find('/'));
        const auto payload = json::parse(message.payload);
        if (rest == port + "/units") {
            units[port] = payload["data"];
        } else if (rest == port + "/data/fromdevice" && payload["data"]["isValid"] == true) {
            bool any = false;
            for (const auto& [name, value] : payload["data"]["items"].items()) {
                if (value.is_number() || value.is_boolean()) {
                    any = true;
                    // Only numbers get a unit. Looking up a port without units creates a null
                    // entry, which the is_object check turns away before contains is asked.
                    const bool withUnit = value.is_number() && units[port].is_object() && units[port].contains(name);
                    items[port].insert(withUnit ? name + " [" + units[port][name].get<std::string>() + "]" : name);
                }
            }
            // A message with neither a number nor a switch gives no point, so it must not raise
            // the expected row count.
            messages[port] += any ? 1 : 0;
        }
    };
    for (const auto& message : watcher.drain(8s)) take(message);
    ASSERT_EQ(linkvane.terminate(10s), 0);
    for (const auto& message : watcher.drain(1500ms)) take(message);
    // Without a minimum, a run in which nothing was published would pass the row comparison below
    // with zero on both sides.
    ASSERT_GT(messages["port1"], 5);
    ASSERT_GT(messages["port2"], 5);
    ASSERT_FALSE(units["port2"].empty()) << "linkvane published no units for port 2";

    // Stopping the feed writes what is still batched, so the counts read from here on are final.
    ASSERT_EQ(feed->stop(SIGINT), 0) << feed->logText();
    EXPECT_EQ(feed->count("server exited properly"), 1u);

    for (const std::string port : {"port1", "port2"}) {
        SCOPED_TRACE(port);
        // One message becomes one point per item, but these points share timestamp and origin, so
        // the database shows them as a single row per message.
        EXPECT_EQ(rows(port), messages[port]);
        // One row is enough to see the columns, as SELECT * names the fields and tags of the whole
        // measurement, even those that are null in that row.
        const auto answer = influx.query("SELECT * FROM " + quoted(port) + " LIMIT 1", kDb);
        std::set<std::string> columns;
        for (const auto& column : answer["results"][0]["series"][0]["columns"]) columns.insert(column);
        for (const auto& name : items[port]) EXPECT_TRUE(columns.count(name)) << name;
        EXPECT_TRUE(columns.count("origin"));
        // Each value comes back as a pair of tag key and tag value, so this equality also proves
        // that master1 is the only origin stored.
        const auto tags = influx.query("SHOW TAG VALUES FROM " + quoted(port) + " WITH KEY = \"origin\"", kDb);
        EXPECT_EQ(tags["results"][0]["series"][0]["values"], json::array({json::array({"origin", "master1"})}));
    }
    // A field of port 2 carries its unit in its name.
    bool unitNamed = false;
    for (const auto& name : items["port2"]) unitNamed = unitNamed || name.find(" [") != std::string::npos;
    EXPECT_TRUE(unitNamed);
}

// Ten points go out before the restart and ten after it; the final twenty rows show that neither
// half was lost.
TEST_F(SeriesfeedEndToEnd, BrokerRestartBringsTheSubscriptionBackAndReceptionResumes) {
    startFeed();
    TestPublisher before(broker.url());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(before.publish("restart", i));

    broker.stop();
    // Waiting for the loss to be noticed first makes sure that the next subscription belongs to a
    // new connection.
    ASSERT_TRUE(feed->waitForLog("Lost connection to broker", 1, 30s));
    ASSERT_TRUE(broker.start());
    const auto restarted = std::chrono::steady_clock::now();
    // Log lines are counted from the start of the process: the first subscription was the one in
    // startFeed, so the second is the one after the restart.
    ASSERT_TRUE(feed->waitForLog("Subscribed to: veltra/#", 2, 30s)) << feed->logText();
    const auto resumed = std::chrono::steady_clock::now() - restarted;
    std::cout << "subscription back " << std::chrono::duration_cast<std::chrono::milliseconds>(resumed).count()
              << " ms after the broker's restart" << std::endl;
    // The library's reconnect back-off is capped at 3 s; the bound leaves room for a loaded machine.
    EXPECT_LT(resumed, 10s);
    EXPECT_EQ(feed->count("TCP_NODELAY not set"), 0u);

    TestPublisher after(broker.url());
    for (int i = 10; i < 20; ++i) ASSERT_TRUE(after.publish("restart", i));
    // This count is also cumulative, ten messages from before the restart and ten from after.
    // Waiting for it keeps the stop below from overtaking messages still on their way.
    ASSERT_TRUE(feed->waitForLog("got MQTT message on topic: veltra/qevo/testmaster/iolink/devices/restart", 20, 10s));
    ASSERT_EQ(feed->stop(SIGINT), 0);
    EXPECT_EQ(rows("restart"), 20);
}

TEST_F(SeriesfeedEndToEnd, SigtermAndSigintBothWriteThePointsStillBatched) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        startFeed();
        // Each signal has its own measurement, so the five rows of the first pass cannot make up
        // for missing rows in the second.
        const std::string device = signal == SIGTERM ? "term" : "int";
        TestPublisher publisher(broker.url());
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(publisher.publish(device, i));
        // Within the flush interval: the five points are still batched.
        ASSERT_TRUE(feed->waitForLog("got MQTT message on topic: veltra/qevo/testmaster/iolink/devices/" + device, 5, 10s));
        EXPECT_EQ(feed->stop(signal), 0) << feed->logText();
        EXPECT_EQ(feed->count("server exited properly"), 1u);
        EXPECT_EQ(rows(device), 5);
    }
}

// The broker stays up throughout, so the absent subscription comes from waiting for the database
// and not from a failed connection.
TEST_F(SeriesfeedEndToEnd, SigintWhileWaitingForTheDatabaseEndsCleanlyWithoutSubscribing) {
    influx.stop();
    // Built directly, because startFeed would wait for a subscription that does not come while the
    // database is down.
    feed = std::make_unique<SeriesfeedProcess>(dir / "home", flags(stand->socketPath()));
    ASSERT_TRUE(feed->waitForLog("Reattempt after error: influx not connected", 1, 20s)) << feed->logText();
    EXPECT_TRUE(feed->waitForLog("Pinging influx failed! at tick", 1, 10s));
    EXPECT_EQ(feed->stop(SIGINT), 0);
    EXPECT_EQ(feed->count("server exited properly"), 1u);
    EXPECT_EQ(feed->count("Subscribed to"), 0u);
}

}  // namespace
