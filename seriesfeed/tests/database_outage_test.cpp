// The database stopped for 60 s while measurements keep coming: the writer
// keeps the failed batches and writes them once the database is back, so
// every point published arrives.
#include "common/testing/MqttTestSupport.h"
#include "seriesfeed/tests/InfluxTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

using namespace influxtest;

namespace {

const std::string kDb = "outage";

TEST(DatabaseOutage, SixtySecondsDownLosesNoPoint) {
    const TempDir dir("sf-outage");
    mqtttest::BrokerProcess broker;
    ASSERT_TRUE(broker.start());
    InfluxProcess influx;
    ASSERT_TRUE(influx.start());
    influx.createDatabase(kDb);
    V2Stand stand(influx);
    ASSERT_TRUE(stand.ready());
    SeriesfeedProcess feed(dir / "home", {"--mqtt-broker", broker.url(), "--mqtt-clientid", "sf-outage",
                                          "--influx-url", "http://localhost", "--influx-socketPath",
                                          stand.socketPath(), "--influx-dbname", kDb, "--influx-admin", "a:b"});
    ASSERT_TRUE(feed.waitForLog("Subscribed to: veltra/#", 1, 30s)) << feed.logText();

    // Ten messages a second for the whole run.
    std::atomic<bool> publishing{true};
    std::atomic<long long> published{0};
    std::atomic<long long> refused{0};
    std::thread publisher([&] {
        TestPublisher client(broker.url());
        for (long long serial = 0; publishing; ++serial) {
            (client.publish("outage", serial) ? published : refused)++;
            std::this_thread::sleep_for(100ms);
        }
    });

    std::this_thread::sleep_for(3s);
    influx.stop();
    const auto stopped = std::chrono::steady_clock::now();
    const long long beforeOutage = published.load();
    std::this_thread::sleep_for(60s);
    ASSERT_TRUE(influx.start());
    const auto restarted = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    publishing = false;
    publisher.join();
    ASSERT_EQ(refused.load(), 0);

    // The first failed batch is retried 5, 15, 35 and 75 s after its failure: the
    // fourth retry comes some 15 s after the restart, and the rest follows it.
    const bool complete =
        mqtttest::eventually([&] { return influx.countPoints(kDb, "outage", "Level") == published.load(); }, 60s);
    const auto landed = std::chrono::steady_clock::now();
    std::cout << "published " << published << " points (" << published - beforeOutage
              << " from the outage on); database down "
              << std::chrono::duration_cast<std::chrono::seconds>(restarted - stopped).count()
              << " s; all in the database "
              << std::chrono::duration_cast<std::chrono::seconds>(landed - restarted).count()
              << " s after the restart; counted " << influx.countPoints(kDb, "outage", "Level") << std::endl;
    EXPECT_TRUE(complete);
    EXPECT_EQ(feed.count("points dropped"), 0u) << feed.logText();
    EXPECT_EQ(feed.stop(SIGINT), 0);
}

}  // namespace
