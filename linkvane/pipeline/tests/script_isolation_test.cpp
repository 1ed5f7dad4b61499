// Scripts that try to stop the pipeline: each costs its own device only.
#include "linkvane/pipeline/ScriptWire.h"
#include "linkvane/pipeline/ScriptingEngine.h"
#include "linkvane/pipeline/tests/PipelineTestSupport.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace veltra::qevo;
using namespace std::chrono_literals;
using veltra::qevo::testing::Collector;
using veltra::qevo::testing::TempDir;

namespace {

// An alias is the master's name, "port" and the port number, so measure(2) feeds kHostile and
// measure(3) feeds kGood.
const std::string kHostile = "master1port2";
const std::string kGood = "master1port3";

// Each of them stalled every device's measurements when scripts ran in linkvane's own process.
const char* const kHostileTransforms[] = {
    // Finalizers run with hooks off: the instruction budget never fires.
    "function transform(i,d) setmetatable({}, {__gc=function() while true do end end}) collectgarbage() return d end",
    // Backtracking inside string.find runs in C, where no hook reaches.
    "local s=string.rep('a',1e6) function transform(i,d) string.find(s,'.-.-.-.-.-.-.-b') return d end",
};
// The endless work here sits in code that runs while the script is loaded, or in garbage left by
// loading, so setScript itself has to reach the deadline before transform is ever called.
const char* const kHostileTopLevels[] = {
    "setmetatable({}, {__gc=function() while true do end end}) collectgarbage() function transform(i,d) return d end",
    // Garbage whose finalizer would otherwise run when the check closes its state.
    "setmetatable({}, {__gc=function() while true do end end}) function transform(i,d) return d end",
    "local s=string.rep('a',1e6) string.find(s,'.-.-.-.-.-.-.-b') function transform(i,d) return d end",
};
// Its result differs from the input on purpose: {"ok": true} proves that the script ran, while
// {"a": 1} means that the measurement was published unchanged.
const char* const kGoodScript = "function transform(i, d) return {ok = true} end";

// Generous: the deadline is 500 ms, these only tell a bounded wait from a hung one on a loaded machine.
constexpr auto kBounded = 10s;

// The tests that look for "no answer within 500 ms" depend on this value, so the deadline and that
// text have to change together.
ScriptingSettings fastSettings() {
    ScriptingSettings settings;
    settings.callDeadline = 500ms;
    return settings;
}

// The first two fields of statm are the total and the resident size, counted in pages, hence the
// multiplication by the page size. It covers this process alone; script workers are separate
// processes and do not show up here.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Tests that do not call start() drive the engine by hand: measure() puts an event on the bus,
// timedPass() lets the engine handle it on the test's own thread, and measurements.take() hands
// over what was published since the last take. Tests that need other settings assign a new engine
// on the same bus and directory.
class ScriptIsolationTest : public ::testing::Test {
protected:
    void measure(std::int32_t port, std::int64_t timestamp = 1) {
        bus->fire_event(FilteredMeasurementEvent{"master1", port, true, timestamp, {{"a", 1}}});
    }
    // A single pass is enough for a script stored just before to be applied to measurements
    // already fired, which is why the updates come ahead of the events. The returned time lets a
    // test tell a bounded wait from a hung one.
    std::chrono::steady_clock::duration timedPass() {
        const auto started = std::chrono::steady_clock::now();
        engine->applyScriptUpdates();
        engine->processEvents();
        return std::chrono::steady_clock::now() - started;
    }

    TempDir dir;
    std::shared_ptr<dp::event_bus> bus = std::make_shared<dp::event_bus>();
    // Declared after dir and bus because its initializer uses both. Members are destroyed in
    // reverse order, so the engine is gone before its directory and before the fixture lets go of
    // the bus.
    std::unique_ptr<ScriptingEngine> engine = std::make_unique<ScriptingEngine>(bus, dir.path(), LuaLimits{}, fastSettings());
    Collector<TransformedMeasurementEvent> measurements{*bus};
};

TEST_F(ScriptIsolationTest, HostileTopLevelIsRefusedInTimeAndNothingIsStored) {
    for (const char* script : kHostileTopLevels) {
        const auto started = std::chrono::steady_clock::now();
        const auto [ok, message] = engine->setScript(kHostile, "app", script);
        EXPECT_LT(std::chrono::steady_clock::now() - started, kBounded) << script;
        EXPECT_FALSE(ok) << script;
        EXPECT_NE(message.find("no answer within 500 ms"), std::string::npos) << message;
    }
    // The empty braces become a default-constructed directory iterator, which is the end iterator,
    // so the distance is the number of entries in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0) << "nothing written";
    EXPECT_EQ(engine->runningWorkers(), 0);
}

TEST_F(ScriptIsolationTest, HostileTransformCostsOnlyItsOwnDeviceAndIsDisabled) {
    for (const char* script : kHostileTransforms) {
        // Storing succeeds although transform would hang, because the check loads the script
        // without calling transform. On the second turn of the outer loop this call also replaces
        // a script that the first turn left disabled.
        ASSERT_TRUE(engine->setScript(kHostile, "app", script).first) << script;
        ASSERT_TRUE(engine->setScript(kGood, "app", kGoodScript).first);
        // Five rounds go past the three failures that disable a script, so the later ones also
        // cover a device whose script is already off. Its measurements have to come out unchanged
        // in both states.
        for (int round = 0; round < 5; ++round) {
            measure(2, round);
            measure(3, round);
            EXPECT_LT(timedPass(), kBounded) << script;
            const auto out = measurements.take();
            // Results are expected in the order of firing, so out[0] belongs to port 2 and out[1]
            // to port 3.
            ASSERT_EQ(out.size(), 2u) << script;
            EXPECT_EQ(out[0].data, (nlohmann::json{{"a", 1}})) << "published unchanged: " << script;
            EXPECT_EQ(out[0].timestamp, round);
            EXPECT_EQ(out[1].data, (nlohmann::json{{"ok", true}})) << "the other device goes on: " << script;
        }
        EXPECT_TRUE(engine->isDisabled(kHostile)) << script;
        EXPECT_TRUE(engine->getScriptInfo(kHostile)->disabled) << "the listing shows it";
        EXPECT_FALSE(engine->isDisabled(kGood));
        EXPECT_EQ(engine->runningWorkers(), 1) << "only the good device's worker is left";
    }
    // Storing the script again gives it a new chance.
    ASSERT_TRUE(engine->setScript(kHostile, "app", kGoodScript).first);
    measure(2);
    timedPass();
    EXPECT_FALSE(engine->isDisabled(kHostile));
    EXPECT_FALSE(engine->getScriptInfo(kHostile)->disabled);
    EXPECT_EQ(measurements.take().at(0).data, (nlohmann::json{{"ok", true}}));
}

TEST_F(ScriptIsolationTest, WorkerThatDiesIsCountedAsAFailure) {
    ScriptingSettings settings = fastSettings();
    settings.workerProgram = "/bin/true";  // ends at once, as a worker that crashed would
    engine = std::make_unique<ScriptingEngine>(bus, dir.path(), LuaLimits{}, settings);
    const auto [ok, message] = engine->setScript(kHostile, "app", kGoodScript);
    EXPECT_FALSE(ok);
    EXPECT_NE(message.find("exited with status 0"), std::string::npos) << message;

    // setScript has just refused this script, so it is put on disk directly and picked up by
    // loadScriptDirectory, as a script stored before a start would be.
    dir.write(kHostile + ".lua", kGoodScript);
    engine->loadScriptDirectory();
    // Four rounds with one measurement each: three failures are needed to disable the script, and
    // the fourth shows that measurements still flow afterwards.
    for (int round = 0; round < 4; ++round) {
        measure(2);
        timedPass();
        EXPECT_EQ(measurements.take().at(0).data, (nlohmann::json{{"a", 1}}));
    }
    EXPECT_TRUE(engine->isDisabled(kHostile));
    EXPECT_EQ(engine->runningWorkers(), 0);
}

TEST_F(ScriptIsolationTest, WorkerMemoryIsCappedByTheProcessLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory rules out an address-space limit";
#endif
    // The interpreter's own cap is set far above the worker's address space,
    // so only the process limit can stop the script.
    LuaLimits generous;
    // The shift is done on a std::size_t because 4 << 30 does not fit a 32-bit int. The result is
    // 4 GiB.
    generous.maxMemoryBytes = std::size_t{4} << 30;
    ScriptingSettings settings = fastSettings();
    // 96 MiB of address space, against the 256 MiB string that the script builds when d.big is
    // set: too much for the process, yet far below the interpreter's cap of 4 GiB.
    settings.workerMemoryBytes = 96u << 20;
    engine = std::make_unique<ScriptingEngine>(bus, dir.path(), generous, settings);
    ASSERT_TRUE(engine->setScript(kHostile, "app",
                                  "function transform(i, d) if d.big then local s = string.rep('x', 256 * 1024 * 1024)"
                                  " return {n = #s} end return {small = true} end").first);
    bus->fire_event(FilteredMeasurementEvent{"master1", 2, true, 1, {{"big", true}}});
    timedPass();
    EXPECT_EQ(measurements.take().at(0).data, (nlohmann::json{{"big", true}})) << "published unchanged";
    // This measurement has no "big" field, so the script takes its short branch. The failure just
    // before counts as one and does not disable the script.
    measure(2);
    timedPass();
    EXPECT_EQ(measurements.take().at(0).data, (nlohmann::json{{"small", true}})) << "the script goes on";
}

TEST_F(ScriptIsolationTest, HostileScriptsOnDiskBeforeStartLeaveOtherDevicesFlowing) {
    // Ports 1..4 of master1 carry every hostile script; master2port1 a good one.
    std::vector<std::string> hostile(std::begin(kHostileTransforms), std::end(kHostileTransforms));
    hostile.insert(hostile.end(), std::begin(kHostileTopLevels), std::end(kHostileTopLevels));
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        // These files are written straight to disk because setScript would refuse the scripts that
        // hang while loading. Index i goes to port i + 1, and the check at the end maps back with
        // port - 1.
        dir.write("master1port" + std::to_string(i + 1) + ".lua", hostile[i]);
    }
    dir.write("master2port1.lua", kGoodScript);
    engine->start();
    // Two hostile transforms and three hostile top levels make 5 ports. Each sending round
    // therefore fires 6 events, the sixth for master2port1, and the wait below expects sent * 6 in
    // all.
    const auto ports = static_cast<std::int32_t>(hostile.size());
    int sent = 0;
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < 4s) {
        for (std::int32_t port = 1; port <= ports; ++port) {
            measure(port, sent);
        }
        bus->fire_event(FilteredMeasurementEvent{"master2", 1, true, sent, {{"a", 1}}});
        ++sent;
        std::this_thread::sleep_for(10ms);
    }
    // Everything sent is published; the wait is generous only for a loaded machine.
    std::map<std::string, int> transformed;
    // Both maps are read through operator[], which yields 0 for an alias that was not seen. A
    // device with nothing published thus fails the comparison with sent instead of throwing.
    std::map<std::string, int> unchanged;
    const auto total = [&] {
        int sum = 0;
        for (const auto& counts : {transformed, unchanged}) {
            for (const auto& [alias, count] : counts) {
                sum += count;
            }
        }
        return sum;
    };
    const auto waitedFrom = std::chrono::steady_clock::now();
    // Ends as soon as everything sent has been collected. The 60 seconds are the way out if
    // something is missing, and the per-device counts below then tell which device it was.
    while (total() < sent * (ports + 1) && std::chrono::steady_clock::now() - waitedFrom < 60s) {
        for (const auto& event : measurements.take()) {
            const auto alias = event.masterName + "port" + std::to_string(event.port);
            (event.data == nlohmann::json{{"a", 1}} ? unchanged : transformed)[alias]++;
        }
        std::this_thread::sleep_for(20ms);
    }
    const auto stopping = std::chrono::steady_clock::now();
    // Timed separately because stopping must also be bounded while hostile scripts are installed,
    // not just the handling of measurements.
    engine->join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, kBounded);
    // Nothing is lost: the good device's measurements all went through its script...
    EXPECT_EQ(transformed["master2port1"], sent);
    // ...and every hostile device's measurements went out unchanged.
    for (std::int32_t port = 1; port <= ports; ++port) {
        EXPECT_EQ(unchanged["master1port" + std::to_string(port)], sent) << hostile[static_cast<std::size_t>(port - 1)];
    }
}

TEST_F(ScriptIsolationTest, ScriptsOfAbsentDevicesCostNoWorkerAndNoMemory) {
    // Whatever the engine allocates once, on its first script, is thereby already part of the
    // figure taken as before. The growth measured afterwards belongs to the 20 further scripts,
    // for master3 to master22.
    ASSERT_TRUE(engine->setScript("master2port1", "app", kGoodScript).first);  // one-time allocations
    timedPass();
    const auto before = residentBytes();
    for (int master = 3; master < 23; ++master) {
        const auto [ok, message] = engine->setScript("master" + std::to_string(master) + "port1", "app", kGoodScript);
        ASSERT_TRUE(ok) << message;
    }
    timedPass();
    EXPECT_EQ(engine->runningWorkers(), 0);
    // Allows a tenth of growth, so 50 MiB before may become 55 MiB. As the figure leaves worker
    // processes out, the count of running workers is checked next to it.
    EXPECT_LE(residentBytes(), before + before / 10) << "before " << before;

    // The device's first measurement starts its worker, a disconnection ends it.
    bus->fire_event(FilteredMeasurementEvent{"master3", 1, true, 1, {{"a", 1}}});
    timedPass();
    EXPECT_EQ(measurements.take().at(0).data, (nlohmann::json{{"ok", true}}));
    EXPECT_EQ(engine->runningWorkers(), 1);
    // Firing the event is not enough by itself: the worker count is read after another pass, in
    // which the engine acts on the disconnection.
    bus->fire_event(ConnectivityEvent{"master3", 1, kDisconnected, 310, 1, "1.1", 0, 2});
    timedPass();
    EXPECT_EQ(engine->runningWorkers(), 0);
}

// Captures spdlog's default logger while it lives.
class LogLines {
public:
    // The logger in force is saved in the initializer list, before the body installs the capturing
    // one; the destructor puts it back even when an ASSERT leaves the test early. Lines logged
    // before construction are not seen, so the place where a test creates this object decides what
    // it counts.
    LogLines() : previous(spdlog::default_logger()) {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    }
    ~LogLines() { spdlog::set_default_logger(previous); }
    std::vector<std::string> containing(const std::string& text) const {
        std::vector<std::string> lines;
        for (const auto& line : sink->last_formatted()) {
            if (line.find(text) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

private:
    // The _mt variant locks, so an engine thread may log while the test reads. The buffer keeps
    // the last 4096 lines and overwrites older ones, hence a count from containing() is exact as
    // long as a test logs fewer than that.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    std::shared_ptr<spdlog::logger> previous;
};

// Writes the pair of files that the engine keeps for a script, going round the check made by
// setScript. An engine that already exists learns of it through loadScriptDirectory().
void installFromDisk(const TempDir& dir, const std::string& alias, const std::string& script) {
    dir.write(alias + ".lua", script);
    dir.write(alias + "_script_info.json", R"({"appName": "app"})");
}

TEST_F(ScriptIsolationTest, WorkerThatCannotStartForWantOfMemoryIsToldOnceAndListedAsNotRunning) {
    ScriptingSettings settings = fastSettings();
    // 1 MiB for all workers together, so even the first one is denied. The same shortage is met on
    // two paths: as a refusal by setScript, and later while measurements arrive.
    settings.totalWorkerMemoryBytes = 1u << 20;  // less than any worker needs
    engine = std::make_unique<ScriptingEngine>(bus, dir.path(), LuaLimits{}, settings);
    // A posted script is refused with the reason.
    const auto [ok, message] = engine->setScript(kHostile, "app", kGoodScript);
    EXPECT_FALSE(ok);
    EXPECT_NE(message.find("no memory left for another script worker"), std::string::npos) << message;

    // One stored before the start runs unscripted, says so once, and is listed as not running.
    installFromDisk(dir, kHostile, kGoodScript);
    // Created after the refused setScript so that the counts of exactly one line below cover the
    // loading and the rounds alone.
    LogLines log;
    engine->loadScriptDirectory();
    // 20 rounds of two measurements make 40 chances to log the shortage again, against the single
    // line that is allowed.
    for (int round = 0; round < 20; ++round) {
        measure(2, round);
        measure(2, round);
        timedPass();
        const auto out = measurements.take();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].data, (nlohmann::json{{"a", 1}})) << "published unchanged";
    }
    EXPECT_EQ(log.containing("no memory left").size(), 1u) << "not a line per measurement";
    EXPECT_EQ(log.containing("script for " + kHostile + " is not running").size(), 1u);
    EXPECT_EQ(engine->runningWorkers(), 0);
    EXPECT_FALSE(engine->isDisabled(kHostile)) << "not the script's fault";
    const auto info = engine->getScriptInfo(kHostile);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->running);
    EXPECT_FALSE(info->disabled);
}

TEST_F(ScriptIsolationTest, TwentyFourDevicesEachRunTheirScriptAtDefaultSettings) {
    ScriptingSettings settings;  // the defaults, as linkvane runs
    engine = std::make_unique<ScriptingEngine>(bus, dir.path(), LuaLimits{}, settings);
    std::vector<std::pair<std::string, std::int32_t>> devices;
    for (int port = 1; port <= 4; ++port) {
        devices.emplace_back("master1", port);  // the on-board ports
    }
    // Five masters with four ports each, plus the four ports above, make the 24 devices.
    for (int master = 2; master <= 6; ++master) {
        for (int port = 1; port <= 4; ++port) {
            devices.emplace_back("master" + std::to_string(master), port);
        }
    }
    for (const auto& [master, port] : devices) {
        const auto alias = master + "port" + std::to_string(port);
        // The script returns the alias it was given, so a result published for the wrong device
        // shows up as a mismatch between "by" and the event's own master and port.
        const auto [ok, message] = engine->setScript(alias, "app", "function transform(i, d) return {by = i.deviceAlias} end");
        ASSERT_TRUE(ok) << alias << ": " << message;
    }
    for (int round = 0; round < 3; ++round) {
        for (const auto& [master, port] : devices) {
            bus->fire_event(FilteredMeasurementEvent{master, port, true, round, {{"a", 1}}});
        }
        timedPass();
        const auto out = measurements.take();
        ASSERT_EQ(out.size(), devices.size());
        for (const auto& event : out) {
            EXPECT_EQ(event.data, (nlohmann::json{{"by", event.masterName + "port" + std::to_string(event.port)}}));
        }
    }
    // One worker for each device, and still the same number after three rounds: workers are kept
    // between measurements instead of being started for each.
    EXPECT_EQ(engine->runningWorkers(), static_cast<int>(devices.size()));
    std::printf("%zu workers hold %zu KiB resident\n", devices.size(), engine->workersResidentBytes() >> 10);
}

// Scripts that grow a table by a megabyte a call, on more devices than the
// budget holds: the workers together never hold more than the budget and one
// worker's start, however long they run.
TEST_F(ScriptIsolationTest, GrowersOnMoreDevicesThanTheBudgetHoldsStayWithinItTogether) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are resident too, so a worker's share cannot be judged";
#endif
    ScriptingSettings settings = fastSettings();
    // 40 MiB for eight devices, which leaves 5 MiB for each if all of them ran at once. Every
    // successful call keeps another megabyte, so the budget is reached within a few rounds.
    settings.totalWorkerMemoryBytes = 40u << 20;
    engine = std::make_unique<ScriptingEngine>(bus, dir.path(), LuaLimits{}, settings);
    // t is a global of the script's state and outlives the call, so the strings stay reachable and
    // garbage collection cannot take them back.
    const std::string grower = "t = {} function transform(i, d) t[#t + 1] = string.rep('g', 1024 * 1024) return d end";
    std::vector<std::int32_t> ports;
    for (std::int32_t port = 0; port < 8; ++port) {
        ports.push_back(port);
        installFromDisk(dir, "master2port" + std::to_string(port), grower);
    }
    engine->loadScriptDirectory();
    std::size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + 6s;
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        for (const auto port : ports) {
            bus->fire_event(FilteredMeasurementEvent{"master2", port, true, round, {{"a", 1}}});
        }
        timedPass();
        // The results are dropped on purpose. Which grower is running at a given moment depends on
        // timing, so this test judges memory alone.
        measurements.take();
        // Sampled every 100 ms while the growers run.
        for (int sample = 0; sample < 2; ++sample) {
            most = std::max(most, engine->workersResidentBytes());
            std::this_thread::sleep_for(50ms);
        }
    }
    std::printf("workers' resident memory at most %zu KiB of a %zu KiB budget\n", most >> 10,
                settings.totalWorkerMemoryBytes >> 10);
    // The bound is the budget plus the allowance for one worker that is just starting, because
    // such a worker may come on top of a budget that is already used up.
    EXPECT_LE(most, settings.totalWorkerMemoryBytes + WorkerRegistry::kStartingWorkerBytes);
}

TEST_F(ScriptIsolationTest, OversizedResultIsAnErrorOfTheScriptCountedLikeAnyOther) {
    ScriptingSettings settings = fastSettings();
    settings.callDeadline = 5s;  // building 8 MiB takes a sanitized worker longer than 500 ms
    engine = std::make_unique<ScriptingEngine>(bus, dir.path(), LuaLimits{}, settings);
    LogLines log;
    // The call itself succeeds inside Lua; what fails is handing over the result, whose string
    // alone has 8,388,608 bytes. Storing the script works because transform is not called then.
    ASSERT_TRUE(engine->setScript(kHostile, "app",
                                  "function transform(i, d) return {big = string.rep('z', 8*1024*1024)} end").first);
    ASSERT_TRUE(engine->setScript(kGood, "app", kGoodScript).first);
    // Four rounds, so that the last one runs with the script already disabled. The log must still
    // hold a single "disabled after 3 failures" line at the end.
    for (int round = 0; round < 4; ++round) {
        measure(2, round);
        measure(3, round);
        timedPass();
        const auto out = measurements.take();
        ASSERT_EQ(out.size(), 2u);
        // Compared, not printed: a failure would print megabytes.
        EXPECT_TRUE(out[0].data == (nlohmann::json{{"a", 1}})) << "published unchanged, not " << out[0].data.dump().size()
                                                               << " bytes";
        EXPECT_EQ(out[1].data, (nlohmann::json{{"ok", true}}));
    }
    EXPECT_TRUE(engine->isDisabled(kHostile));
    EXPECT_FALSE(engine->isDisabled(kGood));
    // This text ties the size error to the device. At least one such line is required, not an
    // exact number, since repeated script errors are limited in how often they are logged.
    const auto told = log.containing("bytes a result may have (script of " + kHostile + ")");
    EXPECT_FALSE(told.empty()) << ::testing::PrintToString(log.containing("script of"));
    EXPECT_EQ(log.containing("script for " + kHostile + " disabled after 3 failures").size(), 1u);
}

TEST_F(ScriptIsolationTest, ScriptThatAlwaysExceedsItsInstructionBudgetIsDisabled) {
    LogLines log;
    // A plain Lua loop is something the instruction budget can interrupt, unlike the finalizers
    // and string.find calls of the hostile scripts. The script still ends up disabled, so running
    // out of budget counts as a failure just as a missed deadline does.
    ASSERT_TRUE(engine->setScript(kHostile, "app", "function transform(i, d) while true do end end").first);
    // Six measurements in three passes: the third failure falls in the middle of a pass, and the
    // rest of that pass has to be published unchanged too.
    for (int round = 0; round < 3; ++round) {
        measure(2, round);
        measure(2, round);
        timedPass();
        const auto out = measurements.take();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].data, (nlohmann::json{{"a", 1}}));
    }
    EXPECT_TRUE(engine->isDisabled(kHostile));
    EXPECT_TRUE(engine->getScriptInfo(kHostile)->disabled);
    EXPECT_EQ(log.containing("script for " + kHostile + " disabled after 3 failures").size(), 1u);
    for (const auto& line : log.containing("instruction limit exceeded")) {
        EXPECT_NE(line.find("(script of " + kHostile), std::string::npos) << line;
    }
    EXPECT_EQ(engine->runningWorkers(), 0) << "a disabled script keeps no worker";
}

TEST_F(ScriptIsolationTest, RepeatedScriptErrorsAreLoggedOnceASecondAndNameTheDevice) {
    LogLines log;
    ASSERT_TRUE(engine->setScript(kHostile, "app", "function transform(i, d) error('no such item') end").first);
    // All 200 are queued before the one pass that follows, so the errors come in a burst and a
    // line for each would be plainly visible in the count.
    for (int i = 0; i < 200; ++i) {
        measure(2, i);
    }
    const auto started = std::chrono::steady_clock::now();
    timedPass();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(measurements.take().size(), 200u);
    const auto lines = log.containing("no such item");
    ASSERT_FALSE(lines.empty());
    // The cast cuts off fractions, so 2 is added: one for the line logged at once and one for the
    // part of a second that was cut. A pass of 2.7 s could log at 0, 1 and 2 s, which is 3 lines
    // against a limit of 4.
    EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds.count()) + 2) << "not a line per measurement";
    for (const auto& line : lines) {
        EXPECT_NE(line.find("(script of " + kHostile), std::string::npos) << line;
    }
    // An error raised with error() comes back as an answer, so the worker is still usable and the
    // count that disables a script does not grow. That sets it apart from a missed deadline or an
    // exhausted budget.
    EXPECT_FALSE(engine->isDisabled(kHostile)) << "an error of the script's own making is no failure of its worker";
}

TEST_F(ScriptIsolationTest, DevicesWithoutAFailingScriptDoNotWaitForASlowOne) {
    // Each call of this script takes a second and a half of its five; the
    // other device's measurements must go out meanwhile, not after it.
    LuaLimits patient;
    // The busy loop below runs for 1.5 s, so the instruction budget is raised far enough not to
    // end it early. The call deadline is raised for the same reason.
    patient.maxInstructions = 50'000'000'000ull;
    ScriptingSettings settings = fastSettings();
    settings.callDeadline = 5s;
    engine = std::make_unique<ScriptingEngine>(bus, dir.path(), patient, settings);
    ASSERT_TRUE(engine->setScript(kHostile, "app",
                                  "function transform(i, d) local t = os.clock() while os.clock() - t < 1.5 do end "
                                  "return {slow = true} end").first);
    engine->start();
    measure(2, 0);
    std::vector<TransformedMeasurementEvent> out;
    const auto started = std::chrono::steady_clock::now();
    const auto slowArrived = [&] {
        return std::any_of(out.begin(), out.end(), [](const auto& e) { return e.port == 2; });
    };
    // Port 2 gets a single measurement, while port 3, which has no script, gets one about every 20
    // ms until the slow result arrives. The 30 s limit ends the loop if it does not.
    for (int i = 1; !slowArrived() && std::chrono::steady_clock::now() - started < 30s; ++i) {
        measure(3, i);
        std::this_thread::sleep_for(20ms);
        for (auto& event : measurements.take()) {
            // Appending batch after batch keeps the order of publication, on which the distance
            // check below relies.
            out.push_back(std::move(event));
        }
    }
    engine->join();
    ASSERT_TRUE(slowArrived());
    const auto slow = std::find_if(out.begin(), out.end(), [](const auto& e) { return e.port == 2; });
    EXPECT_EQ(slow->data, (nlohmann::json{{"slow", true}}));
    // Everything ahead of the slow result comes from port 3. In 1.5 s about 75 measurements are
    // sent at 20 ms each, so asking for 10 leaves room for a loaded machine while still failing if
    // port 3 had to wait.
    EXPECT_GE(std::distance(out.begin(), slow), 10) << "measurements of port 3 published while port 2's script ran";
}

TEST_F(ScriptIsolationTest, FullMeasurementQueueDropsTheOldestAndWarnsAtMostOnceASecond) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    ScriptingSettings settings = fastSettings();
    settings.maxQueuedMeasurements = 3;
    engine = std::make_unique<ScriptingEngine>(bus, dir.path(), LuaLimits{}, settings);
    // Fires five measurements into a queue of three and returns the timestamps that survive.
    // Starting at 1, the queue drops 1 and 2 and publishes 3, 4 and 5.
    const auto overfilledPass = [&](std::int64_t first) {
        for (std::int64_t timestamp = first; timestamp < first + 5; ++timestamp) {
            measure(2, timestamp);
        }
        timedPass();
        std::vector<std::int64_t> timestamps;
        for (const auto& event : measurements.take()) {
            timestamps.push_back(event.timestamp);
        }
        return timestamps;
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(overfilledPass(1), (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(overfilledPass(11), (std::vector<std::int64_t>{13, 14, 15}));
    // Measured over both passes because it decides how many warnings are due: if they fit into one
    // second, the second pass's warning is held back and one line is expected, otherwise two.
    const bool withinASecond = std::chrono::steady_clock::now() - started < std::chrono::seconds(1);
    // Put back by hand before the ASSERT further down, which would leave the test at once and keep
    // the capturing logger in place for later tests.
    spdlog::set_default_logger(previous);
    // Two drops in each of the two passes. The counter includes those for which no line was
    // logged.
    EXPECT_EQ(engine->droppedMeasurements(), 4u);
    std::vector<std::string> warnings;
    for (const auto& line : sink->last_formatted()) {
        if (line.find("measurement queue full") != std::string::npos) {
            warnings.push_back(line);
        }
    }
    // An overload costs one line a second, not one per pass; the first drops are told at once.
    ASSERT_EQ(warnings.size(), withinASecond ? 1u : 2u);
    EXPECT_NE(warnings[0].find("dropped 2 (2 in all)"), std::string::npos) << warnings[0];
}

TEST_F(ScriptIsolationTest, AliasLocksKeepNoEntryForAliasesNoLongerInUse) {
    for (int master = 1; master < 200; ++master) {
        const auto alias = "master" + std::to_string(master) + "port1";
        EXPECT_FALSE(engine->getScriptInfo(alias));
        EXPECT_EQ(engine->getScriptContent(alias), "");
        EXPECT_FALSE(engine->removeScript(alias));
    }
    // The loop makes three calls for each of 199 aliases, none of which has a script. Entries that
    // stayed behind after a call would add up here, so lookups of unknown names must not make the
    // table grow.
    EXPECT_EQ(engine->aliasLockEntries(), 0u);
}

TEST(AliasLocks, OneHolderPerAliasAndNoEntryAfterwards) {
    AliasLocks locks;
    // Plain ints shared by four threads without atomics. They are touched inside the loop just
    // while the lock for master1port1 is held, so the lock under test is also what keeps them free
    // of data races.
    int inside = 0;
    int mostInside = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto guard = locks.lock("master1port1");
                // With one holder at a time ++inside gives 1. A second thread inside before the
                // decrement would make it 2, and mostInside keeps that value until the check.
                mostInside = std::max(mostInside, ++inside);
                --inside;
                // Taken while guard is still held. Each thread locks port 1 first and then one of
                // ports 2 to 4, so no two threads can wait for each other in a circle.
                auto other = locks.lock("master1port" + std::to_string(2 + i % 3));  // other aliases go on
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mostInside, 1);
    EXPECT_EQ(locks.size(), 0u);
}

// ------------------------------------------------------------ the frames between linkvane and a worker

// Replies come many to a write, and a frame may end in the next write.
TEST(ScriptWireFrames, ManyFramesInOneWriteAndFramesSplitAcrossWritesReadBackInOrder) {
    // pair[1] is the writing end and pair[0] the reading end. Writing and reading happen on this
    // one thread, so everything written has to fit into the socket's buffer before the first read;
    // the padding alone makes 300 * 40 = 12,000 bytes.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(scriptwire::appendFrame(bytes, {{"count", i}, {"data", {{"pad", std::string(40, 'x')}}}}));
    }
    std::vector<std::uint8_t> split;
    ASSERT_TRUE(scriptwire::appendFrame(split, {{"count", 300}}));
    bytes.insert(bytes.end(), split.begin(), split.begin() + 3);  // not even the whole length yet
    ASSERT_TRUE(scriptwire::writeBytes(pair[1], bytes));
    scriptwire::FrameReader reader(pair[0]);
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };
    nlohmann::json frame;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(reader.read(frame, deadline()), scriptwire::FrameReader::Result::Frame) << i;
        // The default of -1 matches no expected count, so a frame without the field fails instead
        // of passing as 0.
        ASSERT_EQ(frame.value("count", -1), i);
    }
    // The reader has the first 3 bytes of the last frame and must keep them over the timeout. If
    // it dropped them, the bytes written next would be read as the start of a frame and the count
    // of 300 would not come back.
    EXPECT_EQ(reader.read(frame, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
              scriptwire::FrameReader::Result::Timeout)
        << "a frame is handed over only when it is whole";
    ASSERT_TRUE(scriptwire::writeBytes(pair[1], std::vector<std::uint8_t>(split.begin() + 3, split.end())));
    ASSERT_EQ(reader.read(frame, deadline()), scriptwire::FrameReader::Result::Frame);
    EXPECT_EQ(frame.value("count", -1), 300);
    ::close(pair[1]);
    // The previous read consumed the last whole frame, so closing the other end is reported as
    // Closed and not as a timeout.
    EXPECT_EQ(reader.read(frame, deadline()), scriptwire::FrameReader::Result::Closed);
    ::close(pair[0]);
}

// ------------------------------------------------------------ crash safety of the script files

TEST(ScriptStore, StartCompletesACommittedPairAndDropsAnUncommittedOne) {
    TempDir dir;
    auto bus = std::make_shared<dp::event_bus>();
    dir.write("master1port1.lua", "old1");
    dir.write("master1port1_script_info.json", "{\"appName\": \"old1\"}");
    dir.write(".master1port1.lua.new", "new1");
    dir.write(".master1port1_script_info.json.new", "{\"appName\": \"new1\"}");
    // The marker is what separates the two cases: port 1 has both new files and the marker, so its
    // update is completed, while port 2 has a new script without one and keeps its old pair.
    dir.write(".master1port1.lua.commit", "master1port1");
    dir.write("master1port2.lua", "old2");
    dir.write("master1port2_script_info.json", "{\"appName\": \"old2\"}");
    dir.write(".master1port2.lua.new", "new2");  // crashed before its metadata and marker
    dir.write(".master1port3.lua.Ab12Cd", "half");  // a writer's temporary file
    dir.write(".keep.json.Ab12Cd", "not a script file");
    // Constructing the engine is enough to repair the directory, so the checks follow without
    // start() or a pass.
    ScriptingEngine engine(bus, dir.path(), LuaLimits{}, fastSettings());
    EXPECT_EQ(dir.read("master1port1.lua"), "new1");
    EXPECT_EQ(engine.getScriptInfo("master1port1")->appName, "new1");
    EXPECT_EQ(dir.read("master1port2.lua"), "old2");
    EXPECT_EQ(engine.getScriptInfo("master1port2")->appName, "old2");
    std::vector<std::string> hidden;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string()[0] == '.') {
            hidden.push_back(entry.path().filename().string());
        }
    }
    // Five hidden files belonging to scripts are gone, whether they were completed or dropped. The
    // sixth begins with a dot as well but does not match a script's name, so it has to be left
    // alone.
    EXPECT_EQ(hidden, std::vector<std::string>{".keep.json.Ab12Cd"});
}

// kill -9 at random moments of a stream of script posts: after the restart
// every script has the metadata it was stored with.
TEST(ScriptStore, KillDuringPostsLeavesEveryScriptWithItsOwnMetadata) {
    TempDir dir;
    // A fixed seed gives the same series of waits on each run, although where in a write the kill
    // lands still depends on the machine.
    std::mt19937 random(12345);
    int interrupted = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto bus = std::make_shared<dp::event_bus>();
            ScriptingEngine engine(bus, dir.path(), LuaLimits{}, fastSettings());
            // The loop has no exit, so the child cannot fall through into the rest of the test and
            // run the parent's checks a second time. It ends by the kill.
            for (long n = 0;; ++n) {
                const auto alias = "master1port" + std::to_string(1 + n % 3);
                // The tag goes into both the app name and the script's first line, which lets the
                // parent see whether the two files come from the same post. Attempt 7 and post 12
                // give "7-12". The three aliases are overwritten in turn, so kills also hit
                // replacements.
                const auto tag = std::to_string(attempt) + "-" + std::to_string(n);
                engine.setScript(alias, "app-" + tag, "-- " + tag + "\nfunction transform(i, d) return d end");
            }
        }
        // Waits 5 to 64 ms, so that some kills come early in the engine's start and others in the
        // midst of the posts.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Counts children that were ended by a signal. One that had exited by itself, for example
        // after an exception, would not be counted, and the final check for 50 would show it.
        interrupted += WIFSIGNALED(status) ? 1 : 0;

        auto bus = std::make_shared<dp::event_bus>();
        // Uses the directory as the killed child left it. This engine is destroyed at the end of
        // the turn, before the next fork, and the next child continues with the repaired files.
        ScriptingEngine restarted(bus, dir.path(), LuaLimits{}, fastSettings());  // repairs at start
        for (const auto& info : restarted.getAllScriptInfos()) {
            ASSERT_TRUE(info) << "a script without metadata after attempt " << attempt;
            const auto content = restarted.getScriptContent(info->deviceAlias);
            // Skips the three characters "-- " and takes the rest of the first line. For "-- 7-12"
            // the newline is at index 7, so 7 - 3 = 4 characters are taken, which gives "7-12".
            const auto tag = content.substr(3, content.find('\n') - 3);
            EXPECT_EQ(info->appName, "app-" + tag) << info->deviceAlias << " after attempt " << attempt;
        }
        // A name starting with a dot would be a pending or temporary file of an interrupted post.
        // None may outlive the restart, or leftovers would pile up over the attempts.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path() << " left after attempt " << attempt;
        }
    }
    EXPECT_EQ(interrupted, 50);
}

}  // namespace
