/*
 * Runs a ScriptingEngine against a real event bus and a temporary directory, and checks what it
 * publishes and which files it leaves behind. Events fired on the bus wait until pass() applies
 * pending script changes and then processes them, and the two collectors pick up the transformed
 * results. Most tests therefore follow the same path: install a script, fire events, run a pass,
 * then compare what was collected. The last test uses the engine's own thread instead, so it has
 * to poll.
 */
#include "linkvane/pipeline/ScriptingEngine.h"
#include "linkvane/pipeline/tests/PipelineTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace veltra::qevo;
using veltra::qevo::testing::Collector;
using veltra::qevo::testing::FileSizeLimit;
using veltra::qevo::testing::TempDir;

namespace {

// Scripts are keyed by master and port: this alias matches events fired with "master1" and port 2,
// just as "master1port3" matches port 3.
const std::string kAlias = "master1port2";

class ScriptingEngineTest : public ::testing::Test {
protected:
    void measure(const nlohmann::json& data) { bus->fire_event(FilteredMeasurementEvent{"master1", 2, true, 99, data}); }
    // The defaults give the same device identity as connect(), so units reported here stay valid
    // across a later reconnect. Passing another deviceId stands for a different device on the
    // port.
    void condition(const nlohmann::json& units, std::uint32_t deviceId = 1234, std::uint8_t value = 0) {
        bus->fire_event(ConditionEvent{"master1", 2, value, 310, deviceId, "1.1", 5, units});
    }
    void connect(std::int32_t state = kConnected, std::uint32_t deviceId = 1234) {
        ConnectivityEvent event{"master1", 2, state, 310, deviceId, "1.1", 0, 6};
        bus->fire_event(event);
    }
    // Script updates go first, so a script installed before the call already handles the
    // measurements waiting for this same pass.
    void pass() {
        engine.applyScriptUpdates();
        engine.processEvents();
    }
    void install(const std::string& script) {
        const auto [ok, message] = engine.setScript(kAlias, "app", script);
        // A failed ASSERT in a helper returns from the helper alone; the calling test carries on.
        ASSERT_TRUE(ok) << message;
    }
    // take() also empties the collector, so each call covers just the reports since the previous
    // one.
    std::vector<nlohmann::json> unitsReports() {
        std::vector<nlohmann::json> units;
        for (const auto& event : conditions.take()) {
            units.push_back(event.units);
        }
        return units;
    }

    // Members are built in this order and destroyed in reverse. The engine needs the directory and
    // the bus, and the collectors need the bus, so both must come first.
    TempDir dir;
    std::shared_ptr<dp::event_bus> bus = std::make_shared<dp::event_bus>();
    ScriptingEngine engine{bus, dir.path()};
    Collector<TransformedMeasurementEvent> measurements{*bus};
    Collector<TransformedConditionEvent> conditions{*bus};
};

TEST_F(ScriptingEngineTest, RefusalMessages) {
    struct Case {
        std::string alias, appName, content, message;
    };
    // An alias that would leave the directory is refused like an empty argument. The last case
    // shows that checking a script also runs its top-level code, and that Lua's own error text is
    // handed back.
    const Case cases[] = {
        {kAlias, "", "function transform() end", "inalid params passed to setScript()"},
        {"", "app", "function transform() end", "inalid params passed to setScript()"},
        {kAlias, "app", "", "inalid params passed to setScript()"},
        {"../evil", "app", "function transform() end", "inalid params passed to setScript()"},
        {kAlias, "app", "transform = 5", "no transform() function in lua script"},
        {kAlias, "app", "x = 1", "no transform() function in lua script"},
        {kAlias, "app", "function transform(", "[string \"function transform(\"]:1: <name> or '...' expected near <eof>"},
        {kAlias, "app", "error('top')", "[string \"error('top')\"]:1: top"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine.setScript(c.alias, c.appName, c.content), std::make_pair(false, c.message)) << c.content;
    }
    EXPECT_EQ(engine.checkLuaScriptContent(""), "checkLuaScriptContent() called without content");
    // Counts the directory entries: every refusal above must happen before a file is created.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0) << "nothing written";
}

TEST_F(ScriptingEngineTest, ScriptFilesAreWrittenExactly) {
    // The leading comment and the final newline would expose any trimming or reformatting of the
    // stored script.
    const std::string script = "-- keep\nfunction transform(info, data) return data end\n";
    install(script);
    EXPECT_EQ(dir.read(kAlias + ".lua"), script);
    EXPECT_EQ(dir.read(kAlias + "_script_info.json"), "{\n  \"appName\": \"app\"\n}");
    EXPECT_EQ(engine.getScriptContent(kAlias), script);
    const auto info = engine.getScriptInfo(kAlias);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->appName, "app");
    EXPECT_EQ(info->scriptSize, script.size());

    dir.write("a.lua", "x");
    // Valid JSON, but an array, so there is no appName to read. The entry is still present with an
    // empty name, unlike a.lua, whose entry is empty.
    dir.write(kAlias + "_script_info.json", "[1]");
    const auto all = engine.getAllScriptInfos();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FALSE(all[0]);  // a.lua has no metadata
    ASSERT_TRUE(all[1]);
    EXPECT_EQ(all[1]->appName, "");  // metadata without a valid appName
}

TEST_F(ScriptingEngineTest, WithoutScriptEverythingPassesUnchanged) {
    measure({{"a", 1}});
    condition({{"a", "mm"}});
    condition({{"a", "cm"}}, 1234, 1);  // only the later report of a pass goes out
    pass();
    const auto out = measurements.take();
    ASSERT_EQ(out.size(), 1u);
    // The extra parentheses are needed because the preprocessor would split the macro arguments at
    // the comma inside the braces.
    EXPECT_EQ(out[0].data, (nlohmann::json{{"a", 1}}));
    EXPECT_EQ(out[0].timestamp, 99);
    EXPECT_EQ(unitsReports(), (std::vector<nlohmann::json>{{{"a", "cm"}}}));
}

TEST_F(ScriptingEngineTest, ScriptReplacesDataAndTwoResultsTriggerAUnitsReportEveryPass) {
    // The first result replaces the data, 3 * 2 = 6, and the second is published as units. No
    // condition event is fired here, so the units come from the script alone.
    install("function transform(info, data) return {b = data.a * 2}, {b = 'cm'} end");
    for (int i = 0; i < 2; ++i) {
        measure({{"a", 3}});
        pass();
        const auto out = measurements.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].data, (nlohmann::json{{"b", 6.0}}));
        EXPECT_EQ(unitsReports(), (std::vector<nlohmann::json>{{{"b", "cm"}}}));
    }
    pass();  // a pass without measurements reports nothing
    EXPECT_TRUE(unitsReports().empty());
}

TEST_F(ScriptingEngineTest, ErroringOrUselessScriptLeavesDataUnchanged) {
    // Covers a runtime error, a list instead of named values, no result at all and an endless
    // loop. The last must be cut off by the engine, or pass() would not return.
    for (const char* script : {"function transform(info, data) error('boom') end",
                               "function transform(info, data) return {1, 2, 3} end",
                               "function transform(info, data) return end",
                               "function transform(info, data) while true do end end"}) {
        install(script);
        measure({{"a", 1}});
        pass();
        const auto out = measurements.take();
        ASSERT_EQ(out.size(), 1u) << script;
        EXPECT_EQ(out[0].data, (nlohmann::json{{"a", 1}})) << script;
    }
}

TEST_F(ScriptingEngineTest, MemoryBombInTransformIsStoppedAndOtherDevicesGoOn) {
    // Each round keeps another 65536-byte string, so 1024 rounds would already hold 64 MiB. The
    // script has to be stopped without losing port 3's measurement in the same pass.
    install("function transform(info, data) local t = {} while true do t[#t + 1] = string.rep('y', 65536) end end");
    ASSERT_TRUE(engine.setScript("master1port3", "app", "function transform(i, d) return {ok = true} end").first);
    measure({{"a", 1}});
    bus->fire_event(FilteredMeasurementEvent{"master1", 3, true, 1, {{"a", 1}}});
    pass();
    const auto out = measurements.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].data, (nlohmann::json{{"a", 1}}));
    EXPECT_EQ(out[1].data, (nlohmann::json{{"ok", true}}));
}

TEST_F(ScriptingEngineTest, CachedUnitsFollowReconnectsAndScriptChanges) {
    condition({{"a", "mm"}});
    condition(nullptr);  // same identity without units: the cached units are reported
    pass();
    EXPECT_EQ(unitsReports(), (std::vector<nlohmann::json>{{{"a", "mm"}}}));

    // A disconnect reports nothing but keeps the cached units: the reconnect below publishes "mm"
    // without a new condition event.
    connect(kDisconnected);
    pass();
    EXPECT_TRUE(unitsReports().empty());
    connect();
    pass();
    EXPECT_EQ(unitsReports(), (std::vector<nlohmann::json>{{{"a", "mm"}}}));

    // A fresh script sees the known units on its first call and they go out again.
    install("function transform(info, data) return {seen = info.units ~= nil and info.units.a == 'mm'} end");
    measure({{"a", 1}});
    pass();
    EXPECT_EQ(measurements.take().at(0).data, (nlohmann::json{{"seen", true}}));
    EXPECT_EQ(unitsReports(), (std::vector<nlohmann::json>{{{"a", "mm"}}}));

    // Removing the script sends the cached units out once more. The second removal returns false
    // because nothing is left to remove.
    ASSERT_TRUE(engine.removeScript(kAlias));
    pass();
    EXPECT_EQ(unitsReports(), (std::vector<nlohmann::json>{{{"a", "mm"}}}));
    EXPECT_FALSE(engine.removeScript(kAlias));

    connect(kConnected, 777);  // another device: no report, the cache takes its identity
    pass();
    EXPECT_TRUE(unitsReports().empty());
}

TEST_F(ScriptingEngineTest, FailedReplacementRemovesTheOldScript) {
    install("function transform(info, data) return {v = 1} end");
    // Passes the check, but defines transform only on the first run.
    install("if not _G.ran then ran = true function transform(i, d) return {v = 2} end end");
    pass();
    measure({{"a", 1}});
    pass();
    // The number tells which script ran: 1 is the first, 2 the replacement.
    EXPECT_EQ(measurements.take().at(0).data, (nlohmann::json{{"v", 2.0}}));
}

TEST_F(ScriptingEngineTest, FailedMetadataWriteKeepsThePreviousScript) {
    const std::string first = "function transform(info, data) return {v = 1} end";
    install(first);
    // Makes the first script active in the engine, so the test can check the running script as
    // well as the file.
    pass();
    // A directory in place of the metadata file makes its replacement fail.
    std::filesystem::remove(dir.file(kAlias + "_script_info.json"));
    // The inner directory keeps the outer one from being empty, so a plain remove cannot clear it
    // out of the way.
    std::filesystem::create_directories(dir.file(kAlias + "_script_info.json") + "/block");
    EXPECT_EQ(engine.setScript(kAlias, "app", "function transform(info, data) return {v = 2} end"),
              std::make_pair(false, std::string("could not store lua-script metadata")));
    // Script and metadata change together or not at all: the old text must be back on disk, and
    // the old script must still answer with 1.
    EXPECT_EQ(dir.read(kAlias + ".lua"), first);
    measure({{"a", 1}});
    pass();
    EXPECT_EQ(measurements.take().at(0).data, (nlohmann::json{{"v", 1.0}}));
}

TEST_F(ScriptingEngineTest, FailedScriptWriteKeepsThePreviousScript) {
    const std::string first = "function transform(info, data) return {v = 1} end";
    install(first);
    {
        // The first script is 49 bytes, so the limit is 53, while the replacement needs 96. The
        // write can start but not finish, and the old file must survive that. The limit's scope
        // ends before the file is read back.
        FileSizeLimit limit(first.size() + 4);
        EXPECT_EQ(engine.setScript(kAlias, "app", first + "\n-- a longer script that does not fit the limit"),
                  std::make_pair(false, std::string("could not store lua-script")));
    }
    EXPECT_EQ(dir.read(kAlias + ".lua"), first);
}

TEST_F(ScriptingEngineTest, EngineThreadInstallsScriptsFromTheDirectory) {
    // Written directly, without setScript() or metadata, so the engine has to find the script by
    // itself after start().
    dir.write(kAlias + ".lua", "function transform(info, data) return {fromDisk = true} end");
    engine.start();
    std::vector<TransformedMeasurementEvent> out;
    // Waits at most about 500 * 10 ms = 5 s. A new measurement is sent each round because earlier
    // ones may go through unchanged before the script is installed; those lack "fromDisk" and are
    // skipped.
    for (int i = 0; i < 500 && out.empty(); ++i) {
        measure({{"a", 1}});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (auto& event : measurements.take()) {
            if (event.data.contains("fromDisk")) {
                out.push_back(event);
            }
        }
    }
    // Join before asserting, since a failed ASSERT leaves the test at once.
    engine.join();
    ASSERT_FALSE(out.empty());
}

}  // namespace
