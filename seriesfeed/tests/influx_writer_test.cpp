// The writer against the real database (InfluxDB 1.x behind the version-2
// stand-in): requests over the Unix socket and over TCP, names that need
// escaping read back exactly, and refusals counted.
#include "seriesfeed/CurlTransport.h"
#include "seriesfeed/Seriesfeed.h"
#include "seriesfeed/tests/InfluxTestSupport.h"

#include <gtest/gtest.h>

#include <set>

using namespace seriesfeed::services;
using namespace influxtest;

namespace {

const std::string kDb = "writer_test";

class InfluxWriter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        influx = new InfluxProcess();
        ASSERT_TRUE(influx->start()) << "influxd did not come up; see " << influx->directory();
        influx->createDatabase(kDb);
        stand = new V2Stand(*influx);
        ASSERT_TRUE(stand->ready());
    }
    static void TearDownTestSuite() {
        delete stand;
        delete influx;
    }

    static Measurement point(std::string name, std::string origin, std::string field, FieldValue value,
                             long long nanos) {
        return {TimePoint(std::chrono::nanoseconds(nanos)), std::move(name), {{"origin", std::move(origin)}},
                {{std::move(field), std::move(value)}}};
    }

    static std::set<std::string> measurements() {
        std::set<std::string> names;
        const auto answer = influx->query("SHOW MEASUREMENTS", kDb);
        const auto& result = answer["results"][0];
        if (result.contains("series")) {
            for (const auto& row : result["series"][0]["values"]) {
                names.insert(row[0].get<std::string>());
            }
        }
        return names;
    }

    static InfluxProcess* influx;
    static V2Stand* stand;
};

InfluxProcess* InfluxWriter::influx = nullptr;
V2Stand* InfluxWriter::stand = nullptr;

TEST_F(InfluxWriter, WritesAndPingsOverTheSocketAndOverTcp) {
    const std::pair<std::string, std::string> endpoints[] = {{"http://localhost", stand->socketPath()},
                                                             {stand->url(), ""}};
    int round = 0;
    for (const auto& [url, socket] : endpoints) {
        CurlTransport transport({url, socket, "admin:secret", kDb});
        EXPECT_TRUE(transport.ping()) << url << socket;
        const std::string measurement = "transport" + std::to_string(++round);
        const auto result = transport.post(measurement + ",origin=m v=1 1\n" + measurement + ",origin=m v=2 2\n");
        EXPECT_EQ(result.outcome, PostResult::Outcome::Written) << result.message;
        EXPECT_EQ(influx->countPoints(kDb, measurement, "v"), 2);
    }
}

TEST_F(InfluxWriter, UnknownBucketIsRefusedNotRetried) {
    CurlTransport transport({stand->url(), "", "admin:secret", "no_such_db"});
    const auto result = transport.post("m v=1 1\n");
    EXPECT_EQ(result.outcome, PostResult::Outcome::Refused) << result.message;
    EXPECT_EQ(result.status, 404) << result.message;
}

TEST_F(InfluxWriter, NamesThatNeedEscapingArriveExactly) {
    Seriesfeed feed(nullptr, {"admin:secret", kDb, "http://localhost", stand->socketPath()});
    const std::vector<std::string> names = {"plain", "with space", "with,comma", "with=equals", "with\"quote",
                                            " leading", "ns=2;s=Temp 1"};
    std::vector<Measurement> batch;
    long long t = 1000;
    for (const auto& name : names) {
        batch.push_back(point(name, "src, =x", "field, =\"[°C]", 1.5, ++t));
    }
    // Refused here with a log line, never sent: each would break the whole batch.
    batch.push_back(point("line\nfeed", "m", "v", 1.0, ++t));
    batch.push_back(point("#hidden", "m", "v", 1.0, ++t));
    batch.push_back(point("tail\\", "m", "v", 1.0, ++t));
    batch.push_back(point("nan", "m", "v", std::nan(""), ++t));
    feed.Write(batch);
    feed.CloseConnecion();
    EXPECT_EQ(feed.stats().written, names.size());
    EXPECT_EQ(feed.stats().skipped, 4u);
    EXPECT_EQ(feed.stats().dropped, 0u);
    const auto stored = measurements();
    for (const auto& name : names) {
        EXPECT_EQ(stored.count(name), 1u) << name;
        const auto answer = influx->query("SELECT * FROM " + quoted(name), kDb);
        const auto& series = answer["results"][0]["series"][0];
        EXPECT_EQ(series["columns"], (nlohmann::json{"time", "field, =\"[°C]", "origin"})) << name;
        EXPECT_EQ(series["values"][0][2], "src, =x") << name;
    }
}

}  // namespace
