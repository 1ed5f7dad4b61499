/*
 * Checks how a gatherer loads and saves its master file, without a network, since no gatherer is
 * started. The fixture writes master3.json, load builds gatherer 3 with an empty address so that
 * its data must come from that file, and the tests compare the getters and the rewritten text.
 */
#include "linkvane/core/config/Configuration.h"
#include "linkvane/core/eip/EipDataGatherer.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace veltra::qevo;

namespace {

class EipMasterFile : public ::testing::Test {
protected:
    void SetUp() override { Configuration::resetInstance(dir.path()); }
    // The temporary stream closes at the end of the statement, so load finds the complete text.
    void write(const std::string& text) { std::ofstream(dir / "master3.json") << text; }
    std::string read() {
        std::ifstream in(dir / "master3.json");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::unique_ptr<EipDataGatherer> load() {
        return std::make_unique<EipDataGatherer>(3, std::make_shared<dp::event_bus>(), dir.path().string(), "");
    }
    veltra::testing::TempDir dir;
};

}  // namespace

TEST_F(EipMasterFile, IntervalRules) {
    struct Case {
        const char* interval;
        std::int64_t expected;
    };
    // A fraction is cut off, not rounded (99.9 gives 99), and a negative number is kept. The text
    // "300" is no number, so it gives 250, as a missing interval does.
    const Case cases[] = {{"99.9", 99}, {"-5", -5}, {"1000", 1000}, {"\"300\"", 250}};
    for (const auto& c : cases) {
        write(std::string("{\"typeId\": 2, \"ipAddress\": \"10.0.0.7\", \"interval\": ") + c.interval + "}");
        EXPECT_EQ(load()->getInterval(), c.expected) << c.interval;
    }
}

TEST_F(EipMasterFile, MissingIntervalTakesTheMqttIntervalAndRewritesTheFile) {
    write("{\"typeId\": 2, \"ipAddress\": \"10.0.0.7\", \"numberOfPorts\": 8, \"productName\": \"X\"}");
    const auto g = load();
    EXPECT_EQ(g->getInterval(), 250);
    EXPECT_EQ(g->getMasterInfo().numberOfPorts, 8);
    EXPECT_EQ(g->getMasterInfo().ipAddress, "10.0.0.7");
    EXPECT_EQ(read(),
              "{\n  \"firmwareRevision\": \"\",\n  \"interval\": 250,\n  \"ipAddress\": \"10.0.0.7\",\n  "
              "\"numberOfPorts\": 8,\n  \"productId\": \"\",\n  \"productName\": \"X\",\n  \"serialNumber\": \"\",\n  "
              "\"typeId\": 2,\n  \"vendorId\": \"\"\n}");
}

TEST_F(EipMasterFile, WrongFormIsNotApplied) {
    for (const char* text : {"{\"typeId\": 1, \"ipAddress\": \"10.0.0.7\", \"interval\": 1000}",
                             "{\"typeId\": 2.0, \"ipAddress\": \"10.0.0.7\"}", "[2]", "not json"}) {
        write(text);
        veltra::testing::LogCapture log;
        const auto g = load();
        EXPECT_EQ(g->getMasterInfo().ipAddress, "") << text;
        // A refused file leaves the gatherer's own 500, not the 250 used when a valid file lacks
        // its interval.
        EXPECT_EQ(g->getInterval(), 500) << text;
        EXPECT_TRUE(log.contains("EipDataGatherer could not load config " + (dir / "master3.json").string())) << text;
    }
}

TEST_F(EipMasterFile, SetIntervalReportsAFailedSave) {
    EipDataGatherer stored(4, std::make_shared<dp::event_bus>(), dir.path().string(), "10.0.0.9");
    EXPECT_TRUE(stored.setInterval(0));
    EXPECT_EQ(stored.getInterval(), 0);
    // The directory does not exist, so the file cannot be written; the result false speaks of the
    // saving alone.
    EipDataGatherer unsaved(4, std::make_shared<dp::event_bus>(), (dir / "missing" / "dir").string(), "10.0.0.9");
    EXPECT_FALSE(unsaved.setInterval(700));
    EXPECT_EQ(unsaved.getInterval(), 700);  // in use at once, only not kept
}
