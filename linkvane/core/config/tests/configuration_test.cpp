#include "linkvane/core/config/Configuration.h"
#include "linkvane/core/config/FileUtils.h"
#include "linkvane/core/tests/DefaultConfig.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"

#include "common/fs/ReadFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace veltra::qevo;

namespace {

const char* const kDefaultFile = lvtest::kDefaultConfigFile;

const json kDefaults = json::parse(kDefaultFile);

using veltra::testing::writeFile;

// Reads through the getters and not through toText, so a mistake in writing cannot hide one in
// loading. nlohmann compares integers by value, so the signed interval from the getter equals the
// unsigned one parsed into kDefaults.
json valuesOf(const Configuration& config) {
    return {{"loglevel", config.getLogLevel()},          {"mqttBrokerUrl", config.getMqttBrokerUrl()},
            {"mqttInterval", config.getMqttInterval()},  {"productInfo", config.getProductInfoPath()},
            {"restIp", config.getRestIp()},              {"restPort", config.getRestPort()}};
}

TEST(Configuration, DefaultsAreWrittenByteExact) {
    veltra::testing::TempDir dir;
    Configuration config(dir.path());
    ASSERT_TRUE(config.save());
    EXPECT_EQ(fsutil::readWholeFile(dir / "config.json").value(), kDefaultFile);
    // Only the file itself: the temporary file was renamed into place.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Each file is loaded; the result, the warning, the values taken and the file
// that save writes back afterwards must all follow from the entry rules.
TEST(Configuration, LoadAcceptsWellTypedEntriesAndRepairsTheRest) {
    const struct {
        const char* name;
        const char* file;
        bool loads;
        json changed;  // values that differ from the defaults afterwards
    } cases[] = {
        {"all six taken",
         R"({"loglevel":"debug","mqttBrokerUrl":"tcp://10.0.0.2:1883","mqttInterval":1000,)"
         R"("productInfo":"/tmp/p.json","restIp":"0.0.0.0","restPort":9000})",
         true,
         {{"loglevel", "debug"},
          {"mqttBrokerUrl", "tcp://10.0.0.2:1883"},
          {"mqttInterval", 1000},
          {"productInfo", "/tmp/p.json"},
          {"restIp", "0.0.0.0"},
          {"restPort", 9000}}},
        {"highest port",
         R"({"mqttBrokerUrl":"u","mqttInterval":250,"productInfo":"p","restIp":"h","restPort":65535})", true,
         {{"mqttBrokerUrl", "u"}, {"productInfo", "p"}, {"restIp", "h"}, {"restPort", 65535}}},
        {"port above 16 bits",
         R"({"mqttBrokerUrl":"u","mqttInterval":250,"productInfo":"p","restIp":"h","restPort":65536})", false,
         {{"mqttBrokerUrl", "u"}, {"productInfo", "p"}, {"restIp", "h"}}},
        {"negative port",
         R"({"mqttBrokerUrl":"u","mqttInterval":250,"productInfo":"p","restIp":"h","restPort":-1})", false,
         {{"mqttBrokerUrl", "u"}, {"productInfo", "p"}, {"restIp", "h"}}},
        {"port as text",
         R"({"mqttBrokerUrl":"u","mqttInterval":250,"productInfo":"p","restIp":"h","restPort":"8013"})", false,
         {{"mqttBrokerUrl", "u"}, {"productInfo", "p"}, {"restIp", "h"}}},
        {"interval zero",
         R"({"mqttBrokerUrl":"u","mqttInterval":0,"productInfo":"p","restIp":"h","restPort":8013})", true,
         {{"mqttBrokerUrl", "u"}, {"mqttInterval", 0}, {"productInfo", "p"}, {"restIp", "h"}}},
        {"interval as fraction",
         R"({"mqttBrokerUrl":"u","mqttInterval":250.0,"productInfo":"p","restIp":"h","restPort":8013})", false,
         {{"mqttBrokerUrl", "u"}, {"productInfo", "p"}, {"restIp", "h"}}},
        {"interval as text",
         R"({"mqttBrokerUrl":"u","mqttInterval":"500","productInfo":"p","restIp":"h","restPort":8013})", false,
         {{"mqttBrokerUrl", "u"}, {"productInfo", "p"}, {"restIp", "h"}}},
        {"negative interval",
         R"({"mqttBrokerUrl":"u","mqttInterval":-5,"productInfo":"p","restIp":"h","restPort":8013})", false,
         {{"mqttBrokerUrl", "u"}, {"productInfo", "p"}, {"restIp", "h"}}},
        {"interval beyond 63 bits",
         R"({"mqttBrokerUrl":"u","mqttInterval":18446744073709551615,"productInfo":"p","restIp":"h","restPort":1})",
         false,
         {{"mqttBrokerUrl", "u"}, {"productInfo", "p"}, {"restIp", "h"}, {"restPort", 1}}},
        {"no log level is fine",
         R"({"mqttBrokerUrl":"u","mqttInterval":250,"productInfo":"p","restIp":"h","restPort":8013})", true,
         {{"mqttBrokerUrl", "u"}, {"productInfo", "p"}, {"restIp", "h"}}},
        {"odd log level is ignored",
         R"({"loglevel":3,"mqttBrokerUrl":"u","mqttInterval":250,"productInfo":"p","restIp":"h","restPort":8013})",
         true,
         {{"mqttBrokerUrl", "u"}, {"productInfo", "p"}, {"restIp", "h"}}},
        {"unknown keys are ignored",
         R"({"extra":[1],"mqttBrokerUrl":"u","mqttInterval":250,"productInfo":"p","restIp":"h","restPort":8013})",
         true,
         {{"mqttBrokerUrl", "u"}, {"productInfo", "p"}, {"restIp", "h"}}},
        {"missing interval", R"({"restIp":"192.168.1.5"})", false, {{"restIp", "192.168.1.5"}}},
        {"empty file", "", false, json::object()},
        {"array", "[1,2,3]", false, json::object()},
        {"not json", "loglevel=debug", false, json::object()},
        {"string member of wrong type", R"({"restIp":false,"mqttBrokerUrl":null})", false, json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veltra::testing::TempDir dir;
        writeFile(dir / "config.json", c.file);
        Configuration config(dir.path());
        veltra::testing::LogCapture log;

        EXPECT_EQ(config.load(), c.loads);
        EXPECT_EQ(log.contains("[info] Configuration loaded."), c.loads);
        EXPECT_EQ(log.contains("[warning] Configuration contains invalid entries! Using defaults..."), !c.loads);
        // What the user wrote survives the rewrite whenever the file was not taken as it stands.
        const auto kept = dir / "config.json.invalid";
        EXPECT_EQ(fs::exists(kept), !c.loads);
        if (!c.loads) {
            EXPECT_EQ(fsutil::readWholeFile(kept).value_or("<none>"), c.file);
            EXPECT_TRUE(log.contains("The configuration that could not be used is kept as " + kept.string()))
                << log.text();
        }

        json expected = kDefaults;
        expected.update(c.changed);
        EXPECT_EQ(valuesOf(config), expected);
        ASSERT_TRUE(config.save());
        EXPECT_EQ(fsutil::readWholeFile(dir / "config.json").value(), dumpJsonText(expected));
    }
}

TEST(Configuration, MissingOrUnreadableFileKeepsDefaults) {
    veltra::testing::TempDir dir;
    Configuration config(dir.path());
    Configuration directoryInstead(dir / "sub");
    fs::create_directories(dir / "sub" / "config.json");
    for (Configuration* each : {&config, &directoryInstead}) {
        veltra::testing::LogCapture log;
        EXPECT_FALSE(each->load());
        EXPECT_TRUE(log.contains("[warning] Failed to load configuration.")) << log.text();
        EXPECT_EQ(valuesOf(*each), kDefaults);
    }
}

// One copy, the latest: the file kept from the last start that rejected one.
TEST(Configuration, AnUnusableFileIsKeptBesideTheDefaultsOnlyTheLatestCopy) {
    veltra::testing::TempDir dir;
    const auto kept = dir / "config.json.invalid";
    const std::string first = R"({"mqttBrokerUrl": "tcp://127.0.0.1:1884",})";
    const std::string second = R"({"mqttBrokerUrl": "tcp://127.0.0.1:1885"})";
    for (const auto& text : {first, second}) {
        writeFile(dir / "config.json", text);
        Configuration config(dir.path());
        EXPECT_FALSE(config.load());
        ASSERT_TRUE(config.save());
        EXPECT_EQ(fsutil::readWholeFile(kept).value_or("<none>"), text);
    }
    // A file taken as it stands leaves the kept copy alone.
    Configuration valid(dir.path());
    EXPECT_TRUE(valid.load());
    EXPECT_EQ(fsutil::readWholeFile(kept).value_or("<none>"), second);

    // A file that cannot even be read is moved aside rather than overwritten.
    if (::geteuid() != 0) {
        writeFile(dir / "config.json", first);
        fs::permissions(dir / "config.json", fs::perms::none);
        Configuration unreadable(dir.path());
        EXPECT_FALSE(unreadable.load());
        ASSERT_TRUE(unreadable.save());
        fs::permissions(kept, fs::perms::owner_read);
        EXPECT_EQ(fsutil::readWholeFile(kept).value_or("<none>"), first);
        EXPECT_EQ(fsutil::readWholeFile(dir / "config.json").value(), kDefaultFile);
    }
}

TEST(Configuration, TemporaryFilesOfKilledSavesAreRemovedAtLoad) {
    veltra::testing::TempDir dir;
    Configuration config(dir.path());
    ASSERT_TRUE(config.save());
    // What saves killed between creating and renaming their temporary file leave.
    for (const char* name : {".config.json.Ab12Cd", ".config.json.x9Y8z7", ".master1.json.Ab12Cd"}) {
        writeFile(dir / name, "{\"mqttInterval\":");
    }
    veltra::testing::LogCapture log;
    EXPECT_TRUE(config.load());
    EXPECT_FALSE(fs::exists(dir / ".config.json.Ab12Cd"));
    EXPECT_FALSE(fs::exists(dir / ".config.json.x9Y8z7"));
    EXPECT_TRUE(fs::exists(dir / ".master1.json.Ab12Cd")) << "the master files' own start clears that one";
    EXPECT_TRUE(log.contains("removed " + (dir / ".config.json.Ab12Cd").string() + " left by an interrupted write"))
        << log.text();
    EXPECT_EQ(valuesOf(config), kDefaults);
}

TEST(Configuration, SaveCreatesAMissingDirectory) {
    veltra::testing::TempDir dir;
    Configuration config(dir / "a" / "b");
    EXPECT_TRUE(config.save());
    EXPECT_EQ(fsutil::readWholeFile(dir / "a" / "b" / "config.json").value(), kDefaultFile);
}

TEST(Configuration, SaveIntoAPlaceThatIsNoDirectoryFailsAndSaysSo) {
    veltra::testing::TempDir dir;
    writeFile(dir / "taken", "keep");
    Configuration config(dir / "taken");
    veltra::testing::LogCapture log;
    EXPECT_FALSE(config.save());
    EXPECT_TRUE(log.contains("[warning] Could not create config-path " + (dir / "taken").string() + "! Error: "));
    EXPECT_TRUE(log.contains("[error] Failed to create configuration file"));
    EXPECT_EQ(fsutil::readWholeFile(dir / "taken").value(), "keep");
}

TEST(Configuration, IntervalChangePersistsOnlyAfterSave) {
    veltra::testing::TempDir dir;
    {
        Configuration config(dir.path());
        ASSERT_TRUE(config.save());
        config.setMqttInterval(1000);
        EXPECT_EQ(config.getMqttInterval(), 1000);
    }
    {
        Configuration restarted(dir.path());
        EXPECT_TRUE(restarted.load());
        EXPECT_EQ(restarted.getMqttInterval(), 250);
        restarted.setMqttInterval(1000);
        ASSERT_TRUE(restarted.save());
    }
    Configuration again(dir.path());
    EXPECT_TRUE(again.load());
    EXPECT_EQ(again.getMqttInterval(), 1000);
}

TEST(Configuration, ProcessWideInstanceCanBePointedAtATestDirectory) {
    veltra::testing::TempDir first;
    veltra::testing::TempDir second;
    Configuration& config = Configuration::resetInstance(first.path());
    EXPECT_EQ(&config, &Configuration::getInstance());
    EXPECT_EQ(config.getConfigDir(), first.path().string());
    config.setMqttInterval(5);

    Configuration::resetInstance(second.path());
    EXPECT_EQ(&config, &Configuration::getInstance());
    EXPECT_EQ(config.getConfigFile(), (second / "config.json").string());
    EXPECT_EQ(config.getMqttInterval(), 250);
}

// REST threads save while others change the rate: every file on disk is whole.
TEST(Configuration, ConcurrentSavesAlwaysLeaveACompleteFile) {
    veltra::testing::TempDir dir;
    Configuration config(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&config, t] {
            for (int i = 0; i < 20; ++i) {
                config.setMqttInterval(t * 100 + i);
                EXPECT_TRUE(config.save());
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        if (const auto text = fsutil::readWholeFile(dir / "config.json")) {
            EXPECT_TRUE(json::accept(*text)) << *text;
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Configuration reread(dir.path());
    EXPECT_TRUE(reread.load());
}

}  // namespace
