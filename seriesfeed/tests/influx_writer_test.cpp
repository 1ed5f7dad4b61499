// The writer against the real database (InfluxDB 1.x behind the version-2
// stand-in): requests over the Unix socket and over TCP, names that need
// escaping read back exactly, and refusals counted.
#include "seriesfeed/CurlTransport.h"
#include "seriesfeed/Seriesfeed.h"
#include "seriesfeed/tests/InfluxTestSupport.h"
#include "services/skeleton/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <algorithm>
#include <bit>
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

// The database keeps a backslash that escapes nothing, so a name goes out with
// its own backslashes as they are. Where it cannot carry a name exactly (a
// backslash at the end anywhere; one before a character that needs an escape in
// a measurement; an odd run of them before a blank, comma or equals sign in a
// field key) the point is skipped, never stored under another name.
TEST_F(InfluxWriter, BackslashesInNamesArriveExactlyAsPublished) {
    enum Where : unsigned { Measurement_ = 1, TagKey = 2, TagValue = 4, FieldKey = 8, Tags = TagKey | TagValue };
    const std::pair<std::string, unsigned> names[] = {
        // Before ordinary characters and at the start: everywhere.
        {R"(a\b)", Measurement_ | Tags | FieldKey},
        {R"(a\\b)", Measurement_ | Tags | FieldKey},
        {R"(\lead)", Measurement_ | Tags | FieldKey},
        {R"(ns=2;s=x\y)", Measurement_ | Tags | FieldKey},
        // Before characters that need an escape.
        {R"(a\"b)", Tags | FieldKey},
        {R"(q\"\")", Tags | FieldKey},
        {R"(a\\ b)", Tags | FieldKey},
        {R"(a\\,b)", Tags | FieldKey},
        {R"(a\\=b)", Tags | FieldKey},
        {R"(c\\\\ d)", Tags | FieldKey},
        {R"(a\ b)", Tags},
        {R"(a\,b)", Tags},
        {R"(a\=b)", Tags},
        {R"(c\\\ d)", Tags},
        {R"(two  \ \ x)", Tags},
        // At the end: nowhere.
        {R"(tail\)", 0},
        {R"(tail\\)", 0},
    };
    const std::string db = "backslash_test";
    influx->createDatabase(db);
    Seriesfeed feed(nullptr, {"admin:secret", db, "http://localhost", stand->socketPath()});
    std::vector<Measurement> batch;
    long long t = 5000;
    const auto add = [&](std::string measurement, std::map<std::string, std::string> tags, std::string field) {
        batch.push_back({TimePoint(std::chrono::nanoseconds(++t)), std::move(measurement), std::move(tags),
                         {{std::move(field), 2.5}}});
    };
    std::uint64_t writable = 0;
    for (const auto& [name, where] : names) {
        add(name, {{"origin", "m"}}, "v");
        add("tagkeys", {{name, "x"}}, "v");
        add("tagvalues", {{"origin", name}}, "v");
        add("fieldkeys", {{"origin", "m"}}, name);
        writable += std::popcount(where);
    }
    feed.Write(batch);
    feed.CloseConnecion();
    EXPECT_EQ(feed.stats().written, writable);
    EXPECT_EQ(feed.stats().skipped, batch.size() - writable);
    EXPECT_EQ(feed.stats().dropped, 0u);

    // What a query finds: the series' names, the columns of SELECT *, the tag's values.
    const auto answerOf = [&](const std::string& statement) {
        return influx->query(statement, db).value(nlohmann::json::json_pointer("/results/0/series/0"),
                                                   nlohmann::json::object());
    };
    std::set<std::string> measurementNames;
    const auto everySeries = influx->query("SELECT * FROM /.*/", db);
    for (const auto& series : everySeries["results"][0]["series"]) {
        measurementNames.insert(series["name"].get<std::string>());
    }
    const std::vector<std::string> tagKeyColumns = answerOf("SELECT * FROM tagkeys").value("columns", nlohmann::json::array());
    const std::vector<std::string> fieldKeyColumns = answerOf("SELECT * FROM fieldkeys").value("columns", nlohmann::json::array());
    std::set<std::string> tagValues;
    for (const auto& row : answerOf("SELECT origin, v FROM tagvalues").value("values", nlohmann::json::array())) {
        tagValues.insert(row[1].get<std::string>());
    }
    const auto has = [](const auto& all, const std::string& name) {
        return std::find(all.begin(), all.end(), name) != all.end();
    };
    for (const auto& [name, where] : names) {
        EXPECT_EQ(has(measurementNames, name), (where & Measurement_) != 0) << "measurement " << name;
        EXPECT_EQ(has(tagKeyColumns, name), (where & TagKey) != 0) << "tag key " << name;
        EXPECT_EQ(has(tagValues, name), (where & TagValue) != 0) << "tag value " << name;
        EXPECT_EQ(has(fieldKeyColumns, name), (where & FieldKey) != 0) << "field key " << name;
    }
    // Nothing else arrived: no name in another form.
    EXPECT_EQ(measurementNames.size(), 4u + 3u) << nlohmann::json(measurementNames);
    EXPECT_EQ(tagKeyColumns.size(), 2u + 15u) << nlohmann::json(tagKeyColumns);
    EXPECT_EQ(tagValues.size(), 15u) << nlohmann::json(tagValues);
    EXPECT_EQ(fieldKeyColumns.size(), 2u + 10u) << nlohmann::json(fieldKeyColumns);
}

// The database stores what it can of a batch and names how many points it left
// out (a field of another type), or lists the lines it could not read.
TEST_F(InfluxWriter, APartialWriteCountsOnlyWhatTheDatabaseDropped) {
    const std::string db = "partial_test";
    influx->createDatabase(db);
    CurlTransport transport({stand->url(), "", "admin:secret", db});
    ASSERT_EQ(transport.post("conflict v=1 1\n").outcome, PostResult::Outcome::Written);
    const auto unreadable = transport.post("parsed v=1 1\nbroken v= 2\nparsed v=3 3\nbroken2 4\n");
    EXPECT_EQ(unreadable.outcome, PostResult::Outcome::Partial) << unreadable.message;
    EXPECT_EQ(unreadable.dropped, 2u) << unreadable.message;
    EXPECT_EQ(influx->countPoints(db, "parsed", "v"), 2);

    Seriesfeed feed(nullptr, {"admin:secret", db, "http://localhost", stand->socketPath()});
    std::vector<Measurement> batch;
    for (long long t = 10; t < 137; ++t) {
        batch.push_back(point("conflict", "m", "v", 2.0, t));
    }
    batch.push_back(point("conflict", "m", "v", true, 200));  // v is a float there
    ASSERT_EQ(batch.size(), 128u);
    testing::internal::CaptureStdout();
    feed.Write(batch);
    feed.CloseConnecion();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(feed.stats().written, 127u);
    EXPECT_EQ(feed.stats().dropped, 1u);
    EXPECT_EQ(influx->countPoints(db, "conflict", "v"), 128);
    EXPECT_NE(log.find("1 points dropped of a batch of 128: the database refused them"), std::string::npos) << log;
    EXPECT_EQ(log.find("128 points dropped"), std::string::npos) << log;
}

// What the database would refuse is skipped before sending, each with a line that names
// the measurement, the field and why: a line it cannot parse would otherwise vanish
// unreported whenever it refuses another point of the same batch. So the log's counts
// add up to what SELECT finds.
TEST_F(InfluxWriter, TheLogsCountsOfABatchWithRefusedPointsMatchTheDatabase) {
    const std::string db = "limits_test";
    influx->createDatabase(db);
    skeleton::log::routeLibraryLogs();
    CurlTransport transport({stand->url(), "", "admin:secret", db});
    ASSERT_EQ(transport.post("limits,origin=m g=0 0\n").outcome, PostResult::Outcome::Written);
    Seriesfeed feed(nullptr, {"admin:secret", db, "http://localhost", stand->socketPath()});
    std::vector<Measurement> batch;
    for (long long t = 1; t <= 10; ++t) {
        batch.push_back(point("limits", "m", "g", 1.0, t));
    }
    batch.push_back(point("limits", "m", "g", 2.0, std::numeric_limits<long long>::max()));
    batch.push_back(point("limits", "m", "time", 3.0, 20));
    batch.push_back(point("limits", "m", std::string(64 * 1024, 'k'), 4.0, 21));
    batch.push_back(point("limits", "m", "g", true, 22));  // g is a float there: the database refuses it
    testing::internal::CaptureStdout();
    feed.Write(batch);
    feed.CloseConnecion();
    const std::string log = testing::internal::GetCapturedStdout();

    const std::string stored = influx->query("SELECT count(*) FROM limits", db).dump();
    const long long count = influx->countPoints(db, "limits", "g");
    EXPECT_EQ(count, 11) << stored;
    // Every "N ... points dropped" and every count of skipped points, as the log tells them.
    static const std::regex told(R"((\d+) points dropped|points skipped, [^:]*: dropped (\d+))");
    long long lost = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), told); it != std::sregex_iterator(); ++it) {
        lost += std::stoll((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    }
    EXPECT_EQ(1 + static_cast<long long>(batch.size()) - lost, count) << log;
    EXPECT_EQ(log.find("stored the other"), std::string::npos) << log;
    EXPECT_EQ(feed.stats().skipped, 3u);
    EXPECT_EQ(feed.stats().dropped, 1u);
    for (const char* why : {"outside the database's range", "field \"time\" is refused by the database",
                            "makes a key of 65555 bytes"}) {
        EXPECT_NE(log.find(why), std::string::npos) << why << "\n" << log;
    }
    EXPECT_NE(log.find("point of limits: time 9223372036854775807 ns is outside the database's range "
                       "-9223372036854775806..9223372036854775806 (field g)"),
              std::string::npos)
        << log;
}

}  // namespace
