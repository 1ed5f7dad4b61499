/*
 * Drives a DataSelector through the event bus and checks the measurements it passes on and the
 * selection files it keeps per port. A connection gives a port its identity and its selection,
 * loaded from the file or built from the IODD item names; condition and IODD events then replace
 * or drop it. Tests look at the files right after firing, so they count on handlers having run
 * when fire_event returns. Measurements are queued instead, and come out in a pass made by hand or
 * by the worker thread, which has to be started and joined.
 */
#include "linkvane/pipeline/DataSelector.h"
#include "linkvane/pipeline/tests/PipelineTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <set>
#include <tuple>

using namespace veltra::qevo;
using veltra::qevo::testing::Collector;
using veltra::qevo::testing::FileSizeLimit;
using veltra::qevo::testing::TempDir;

namespace {

// Stands in for the IODD store: item lists per device type and condition, and which files exist.
class FakeIodd : public ISelectorIoddSource {
public:
    ProcessDataItemNames listProcessDataItems(std::uint16_t vendorId, std::uint32_t deviceId,
                                              const std::string& iolRev, std::uint8_t condition) override {
        auto found = items.find({vendorId, deviceId, iolRev, condition});
        // A device type or condition without an entry yields empty lists, not an error, so its
        // defaults are empty too.
        return found == items.end() ? ProcessDataItemNames{} : found->second;
    }
    bool ioddFileExists(std::uint16_t vendorId, std::uint32_t deviceId, const std::string& iolRev) override {
        return files.count({vendorId, deviceId, iolRev}) > 0;
    }

    // Kept apart from the files below so that a test can remove the item names while the file
    // still exists, or the other way round.
    std::map<std::tuple<std::uint16_t, std::uint32_t, std::string, std::uint8_t>, ProcessDataItemNames> items;
    std::set<std::tuple<std::uint16_t, std::uint32_t, std::string>> files;
};

constexpr std::uint16_t kVendor = 310;
constexpr std::uint32_t kDevice = 1234;

// Selectors are locals of the tests and so are gone before the directory, the bus and the item
// source. The collector comes after the bus it registers with.
class DataSelectorTest : public ::testing::Test {
protected:
    DataSelectorTest() {
        // The first list holds values and the second holds bits. Condition 0 has both, condition 2
        // has bits alone, and device 99 has a single value, which together cover the rules for
        // defaults.
        iodd->items[{kVendor, kDevice, "1.1", 0}] = {{"Temperature", "Pressure"}, {"Switch1"}};
        iodd->items[{kVendor, kDevice, "1.1", 2}] = {{}, {"OUT1", "OUT2"}};
        iodd->items[{kVendor, 99, "1.1", 0}] = {{"Distance"}, {}};
        iodd->files.insert({kVendor, kDevice, "1.1"});
        iodd->files.insert({kVendor, 99, "1.1"});
    }

    // Calling this twice in one test imitates a restart: the new selector shares nothing with the
    // old one but the directory, the bus and the item source.
    std::unique_ptr<DataSelector> makeSelector() { return std::make_unique<DataSelector>(bus, dir.path(), iodd); }

    void connect(std::uint32_t deviceId = kDevice, std::uint8_t condition = 0, std::int32_t state = kConnected) {
        ConnectivityEvent event;
        event.masterName = "master1";
        event.port = 2;
        event.state = state;
        event.vendorId = kVendor;
        event.deviceId = deviceId;
        event.iolRev = "1.1";
        event.condition = condition;
        bus->fire_event(event);
    }
    void condition(std::uint8_t value) {
        ConditionEvent event;
        event.masterName = "master1";
        event.port = 2;
        event.vendorId = kVendor;
        event.deviceId = kDevice;
        event.iolRev = "1.1";
        event.condition = value;
        bus->fire_event(event);
    }
    void ioddEvent(bool available) {
        IoddEvent event;
        event.masterName = "master1";
        event.port = 2;
        event.ioddAvailable = available ? 1 : 0;
        event.vendorId = kVendor;
        event.deviceId = kDevice;
        event.iolRev = "1.1";
        bus->fire_event(event);
    }
    // Sends one measurement through a pass and returns what came out.
    nlohmann::json filter(DataSelector& selector, const nlohmann::json& data) {
        // Master name and port lead to the key master1port2, which names the file and is what the
        // selector's methods expect.
        bus->fire_event(MeasurementEvent{"master1", 2, true, 42, data});
        selector.processMeasurements();
        auto out = filtered.take();
        EXPECT_EQ(out.size(), 1u);
        // A text no filter would produce, since null is already a valid result and means that no
        // member was left.
        return out.empty() ? nlohmann::json("<none>") : out.front().data;
    }

    // Two values, one bit, a name the selection does not know and the raw bytes: one member for
    // each way the filter can treat it.
    const nlohmann::json measurement = {
        {"Temperature", 21.5}, {"Pressure", 3}, {"Switch1", true}, {"Extra", "x"}, {"rawData", {1, 2}}};
    TempDir dir;
    std::shared_ptr<dp::event_bus> bus = std::make_shared<dp::event_bus>();
    std::shared_ptr<FakeIodd> iodd = std::make_shared<FakeIodd>();
    Collector<FilteredMeasurementEvent> filtered{*bus};
};

TEST_F(DataSelectorTest, SelectorFileIsWrittenByteExactAndReadsBack) {
    auto selector = makeSelector();
    // The members run in the opposite order to the file header: condition 0, revision 1.1, device
    // 5, vendor 7 is written as "7 5 1.1 0".
    const SelectorIdentity identity{0, "1.1", 5, 7};
    // An item is id, bit flag, enabled flag, while its line puts enabled first: {"A", false, true}
    // becomes "1;0;A". The id comes last and may contain semicolons, because just the first two
    // separate fields.
    const std::vector<SelectorItem> items{{"A", false, true}, {"B", true, false}, {"with;semicolon", false, false}};
    ASSERT_TRUE(selector->storeSelectors("master1port2", identity, items));
    EXPECT_EQ(dir.read("master1port2.dsconf"), "7 5 1.1 0\n1;0;A\n0;1;B\n0;0;with;semicolon\n");

    SelectorIdentity readIdentity;
    std::vector<SelectorItem> readItems;
    ASSERT_TRUE(selector->loadSelectors("master1port2", readIdentity, readItems));
    EXPECT_EQ(readIdentity, identity);
    EXPECT_EQ(readItems, items);
    EXPECT_EQ(selector->peekSelectorConfigFile("master1port2"), std::make_pair(true, identity));
}

TEST_F(DataSelectorTest, TemporaryFilesOfKilledSelectorWritesAreRemovedAtStart) {
    dir.write("master1port2.dsconf", "x");
    for (const char* name : {".master1port2.dsconf.Ab12Cd", ".master3port1.dsconf.x9Y8z7", ".master1port2.lua.Ab12Cd"}) {
        // The names have the form of a temporary file: a leading dot, the final name and a random
        // ending. What stands before that ending decides whose file it is.
        std::ofstream(dir.file(name)) << "{";
    }
    auto selector = makeSelector();
    EXPECT_FALSE(std::filesystem::exists(dir.file(".master1port2.dsconf.Ab12Cd")));
    EXPECT_FALSE(std::filesystem::exists(dir.file(".master3port1.dsconf.x9Y8z7")));
    EXPECT_TRUE(std::filesystem::exists(dir.file(".master1port2.lua.Ab12Cd"))) << "the script store's own";
    // The text is no valid selection, yet cleaning up must not touch a finished file.
    EXPECT_EQ(dir.read("master1port2.dsconf"), "x");
}

TEST_F(DataSelectorTest, ReadersFollowTheFileRules) {
    struct Case {
        const char* text;
        bool peeks;
        bool loads;
    };
    // Peeking judges the header, while loading also needs at least one item and sound item lines.
    // So a bad flag spoils the load but not the peek, whereas a carriage return in the header
    // spoils both.
    const Case cases[] = {
        {"7 5 1.1 0\n", true, false},                  // header only
        {"7 5 1.1 0\r\n1;0;A\r\n", false, false},      // carriage returns
        {"7 5 1.10 0\n1;0;A\n", false, false},         // revision with two digits
        {"7 5 1.1 0\n1;0;A\n2;0;B\n", true, false},    // flag out of range
        {"7 5 1.1 0\n1;0;A", true, true},              // last line without line feed
        {"7 5 1.1 0\n1;1;\n", true, true},             // empty id
        {"99999999999999999999999 5 1.1 0\n1;0;A\n", false, false},  // number too large
    };
    auto selector = makeSelector();
    for (const auto& c : cases) {
        dir.write("master1port2.dsconf", c.text);
        // Fresh variables for each case, so nothing carries over from a file that loaded before.
        SelectorIdentity identity;
        std::vector<SelectorItem> items;
        EXPECT_EQ(selector->peekSelectorConfigFile("master1port2").first, c.peeks) << c.text;
        EXPECT_EQ(selector->loadSelectors("master1port2", identity, items), c.loads) << c.text;
    }
    // Numbers that can be parsed but are too wide for their field wrap around: 65537 becomes
    // vendor 1 in 16 bits, 4294967297 becomes device 1 in 32 bits and 258 becomes condition 2 in 8
    // bits. The 23-digit number above does not even fit 64 bits and is refused.
    dir.write("master1port2.dsconf", "65537 4294967297 1.0 258\n1;0;A\n");
    EXPECT_EQ(selector->peekSelectorConfigFile("master1port2").second, (SelectorIdentity{2, "1.0", 1, 1}));
}

TEST_F(DataSelectorTest, DefaultsPutValuesFirstAndEnableBitsOnlyWithoutValues) {
    auto selector = makeSelector();
    // Temperature and Pressure are values, so they are enabled and the bit Switch1 is listed but
    // disabled. Condition 2 below has no values, so there the bits are enabled.
    EXPECT_EQ(selector->createDefaultSelectors(kVendor, kDevice, "1.1", 0),
              (std::vector<SelectorItem>{{"Temperature", false, true}, {"Pressure", false, true}, {"Switch1", true, false}}));
    EXPECT_EQ(selector->createDefaultSelectors(kVendor, kDevice, "1.1", 2),
              (std::vector<SelectorItem>{{"OUT1", true, true}, {"OUT2", true, true}}));
    EXPECT_TRUE(selector->createDefaultSelectors(1, 2, "1.1", 0).empty());
}

TEST_F(DataSelectorTest, UnselectedDeviceKeepsOnlyRawData) {
    auto selector = makeSelector();
    EXPECT_EQ(filter(*selector, measurement), (nlohmann::json{{"rawData", {1, 2}}}));
    // With no raw bytes to keep, the result is null and not an empty object.
    EXPECT_TRUE(filter(*selector, {{"Temperature", 1}}).is_null());
}

TEST_F(DataSelectorTest, FirstConnectionStoresDefaultsAndFiltersDisabledItems) {
    auto selector = makeSelector();
    connect();
    EXPECT_EQ(dir.read("master1port2.dsconf"), "310 1234 1.1 0\n1;0;Temperature\n1;0;Pressure\n0;1;Switch1\n");
    // Switch1 is disabled; Extra is not in the selection and passes.
    EXPECT_EQ(filter(*selector, measurement),
              (nlohmann::json{{"Temperature", 21.5}, {"Pressure", 3}, {"Extra", "x"}, {"rawData", {1, 2}}}));
    connect(kDevice, 0, kDisconnected);
    // Of the five members just Switch1 is missing, so four remain; an unselected port would have
    // left rawData alone.
    EXPECT_EQ(filter(*selector, measurement).size(), 4u);  // a disconnection changes nothing
}

TEST_F(DataSelectorTest, RestartWithMatchingFileLoadsTheUserSelection) {
    {
        auto selector = makeSelector();
        connect();
        // The given list replaces the whole selection, so Pressure disappears from the file
        // instead of keeping its default.
        ASSERT_TRUE(selector->setSelectors("master1port2", {{"Temperature", false, false}, {"Switch1", true, true}}));
    }
    auto restarted = makeSelector();
    // The file on disk has no effect yet: without a connection the selector does not know which
    // device it belongs to.
    EXPECT_TRUE(filter(*restarted, {{"Temperature", 1}}).is_null());  // unselected until connected
    connect();
    // The file equals what the first selector stored, so the matching header kept the defaults
    // from overwriting it.
    EXPECT_EQ(dir.read("master1port2.dsconf"), "310 1234 1.1 0\n0;0;Temperature\n1;1;Switch1\n");
    EXPECT_EQ(filter(*restarted, {{"Temperature", 1}, {"Switch1", true}}), (nlohmann::json{{"Switch1", true}}));
}

TEST_F(DataSelectorTest, RestartWithFileOfAnotherDeviceWritesDefaults) {
    // The header names device 99 while device 1234 connects, so the stored choice is not applied
    // and is overwritten.
    dir.write("master1port2.dsconf", "310 99 1.1 0\n0;0;Temperature\n");
    auto selector = makeSelector();
    connect();
    EXPECT_EQ(dir.read("master1port2.dsconf"), "310 1234 1.1 0\n1;0;Temperature\n1;0;Pressure\n0;1;Switch1\n");
}

TEST_F(DataSelectorTest, AnotherDeviceOnThePortGetsItsDefaultsWithoutReadingTheFile) {
    auto selector = makeSelector();
    connect();
    ASSERT_TRUE(selector->setSelectors("master1port2", {{"Temperature", false, false}}));
    connect();  // same identity: nothing changes
    EXPECT_EQ(dir.read("master1port2.dsconf"), "310 1234 1.1 0\n0;0;Temperature\n");
    connect(99);
    EXPECT_EQ(dir.read("master1port2.dsconf"), "310 99 1.1 0\n1;0;Distance\n");
    // Temperature was disabled for the previous device. The new selection knows Distance alone,
    // and a name outside the selection passes.
    EXPECT_EQ(filter(*selector, {{"Temperature", 1}}), (nlohmann::json{{"Temperature", 1}}));
}

TEST_F(DataSelectorTest, ConditionChangeReplacesTheSelectionWithItsDefaults) {
    auto selector = makeSelector();
    // Without an identity the selector has nothing to build defaults for, so no file may appear.
    condition(2);  // no identity yet: ignored
    EXPECT_FALSE(std::filesystem::exists(dir.file("master1port2.dsconf")));
    connect();
    condition(0);  // same condition: ignored
    EXPECT_EQ(dir.read("master1port2.dsconf"), "310 1234 1.1 0\n1;0;Temperature\n1;0;Pressure\n0;1;Switch1\n");
    // The defaults of the new condition replace the items, and the last number of the header
    // changes from 0 to 2.
    condition(2);
    EXPECT_EQ(dir.read("master1port2.dsconf"), "310 1234 1.1 2\n1;1;OUT1\n1;1;OUT2\n");
}

TEST_F(DataSelectorTest, IoddGoneRemovesFileFiltersAndIdentity) {
    auto selector = makeSelector();
    connect();
    // The event alone does not delete anything; the selector asks the source whether the IODD file
    // still exists, so it has to be gone there before the event is fired.
    iodd->files.clear();
    ioddEvent(false);
    EXPECT_FALSE(std::filesystem::exists(dir.file("master1port2.dsconf")));
    EXPECT_EQ(filter(*selector, measurement), (nlohmann::json{{"rawData", {1, 2}}}));
    // Storing needs the identity for the header, so the port has to connect again first.
    EXPECT_FALSE(selector->setSelectors("master1port2", {{"Temperature", false, true}}));  // identity dropped
}

TEST_F(DataSelectorTest, IoddNotAvailableKeepsTheFileWhileTheStoreHasIt) {
    auto selector = makeSelector();
    connect();
    ioddEvent(false);
    EXPECT_TRUE(std::filesystem::exists(dir.file("master1port2.dsconf")));
    // The file stays but the filters are dropped, so the port behaves as unselected until it
    // connects again.
    EXPECT_EQ(filter(*selector, measurement), (nlohmann::json{{"rawData", {1, 2}}}));
    connect();  // the next connection reads the file again
    EXPECT_EQ(filter(*selector, measurement).size(), 4u);
}

TEST_F(DataSelectorTest, IoddUploadStoresDefaultsOverAHeaderOnlyFile) {
    auto saved = iodd->items;
    // Without item names the defaults are empty, and connecting writes a file with just the
    // header.
    iodd->items.clear();
    auto selector = makeSelector();
    connect();
    EXPECT_EQ(dir.read("master1port2.dsconf"), "310 1234 1.1 0\n");
    iodd->items = saved;
    // A header without items does not load, so the selector takes the file as having no selection
    // and writes the defaults now that names are known.
    ioddEvent(true);
    EXPECT_EQ(dir.read("master1port2.dsconf"), "310 1234 1.1 0\n1;0;Temperature\n1;0;Pressure\n0;1;Switch1\n");
    ASSERT_TRUE(selector->setSelectors("master1port2", {{"Pressure", false, false}}));
    ioddEvent(true);  // a loadable file stays as it is
    EXPECT_EQ(dir.read("master1port2.dsconf"), "310 1234 1.1 0\n0;0;Pressure\n");
}

TEST_F(DataSelectorTest, RestOperations) {
    auto selector = makeSelector();
    // The three refusals have different causes: an empty list, an empty key, and a port without an
    // identity.
    EXPECT_FALSE(selector->setSelectors("master1port2", {}));
    EXPECT_FALSE(selector->setSelectors("", {{"A", false, true}}));
    EXPECT_FALSE(selector->setSelectors("master1port2", {{"A", false, true}}));  // never connected
    EXPECT_TRUE(selector->getSelectors("master1port2").empty());

    connect();
    std::filesystem::remove(dir.file("master1port2.dsconf"));
    // The identity is still in memory, so the defaults can be worked out without the file. Reading
    // must not create it, which the next line checks.
    EXPECT_EQ(selector->getSelectors("master1port2").size(), 3u);  // defaults, not stored
    EXPECT_FALSE(std::filesystem::exists(dir.file("master1port2.dsconf")));

    const std::vector<SelectorItem> items{{"Switch1", true, true}, {"Temperature", false, false}};
    ASSERT_TRUE(selector->setSelectors("master1port2", items));
    EXPECT_EQ(selector->getSelectors("master1port2"), items);
    dir.write("master1port2.dsconf", "garbage\n");
    // A file that exists but does not load gives an empty list; the defaults stand in only for an
    // absent file.
    EXPECT_TRUE(selector->getSelectors("master1port2").empty());
}

TEST_F(DataSelectorTest, IdsWithControlCharactersAreRefusedSoTheFileAlwaysLoads) {
    auto selector = makeSelector();
    connect();
    const auto before = dir.read("master1port2.dsconf");
    for (const char* id : {"line\nbreak", "carriage\rreturn", "tab\there", "nul\x01", "del\x7f"}) {
        // One bad id refuses the whole list. The good entry beside it would disable Temperature,
        // so a partly applied list would be noticed below.
        EXPECT_FALSE(selector->setSelectors("master1port2", {{"Temperature", false, false}, {id, false, true}})) << id;
    }
    EXPECT_EQ(dir.read("master1port2.dsconf"), before);
    EXPECT_EQ(filter(*selector, {{"Temperature", 1}}), (nlohmann::json{{"Temperature", 1}}));

    // An IODD name of that kind is left out of the defaults instead of spoiling the file.
    iodd->items[{kVendor, 99, "1.1", 0}] = {{"Bad\nName", "Distance"}, {}};
    connect(99);
    EXPECT_EQ(dir.read("master1port2.dsconf"), "310 99 1.1 0\n1;0;Distance\n");
}

TEST_F(DataSelectorTest, FailedWriteKeepsPreviousFileAndFilters) {
    auto selector = makeSelector();
    connect();
    ASSERT_TRUE(selector->setSelectors("master1port2", {{"Temperature", false, false}}));
    const auto before = dir.read("master1port2.dsconf");
    {
        FileSizeLimit limit(16);
        EXPECT_FALSE(selector->setSelectors("master1port2",
                                            {{"Temperature", false, true}, {"Pressure", false, false}}));
        connect(99);  // defaults for another device cannot be stored either
    }
    EXPECT_EQ(dir.read("master1port2.dsconf"), before);
    // The old selection still rules: Temperature is disabled and Pressure is unknown to it and
    // passes. Had the refused list taken effect, the result would be the reverse.
    EXPECT_EQ(filter(*selector, {{"Temperature", 1}, {"Pressure", 2}}), (nlohmann::json{{"Pressure", 2}}));
    // One entry means the finished file and nothing else, so the failed writes cleaned up after
    // themselves.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

TEST_F(DataSelectorTest, WorkerThreadFiltersQueuedMeasurements) {
    auto selector = makeSelector();
    connect();
    selector->start();
    bus->fire_event(MeasurementEvent{"master1", 2, true, 7, measurement});
    std::vector<FilteredMeasurementEvent> seen;
    // Polls for up to 5 s in steps of 10 ms, because the pass now runs on another thread.
    for (int i = 0; i < 500 && seen.empty(); ++i) {
        seen = filtered.take();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Joined before the assertions, so a failed ASSERT does not leave the test with the worker
    // still running.
    selector->join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].timestamp, 7);
    EXPECT_EQ(seen[0].data.size(), 4u);
}

TEST_F(DataSelectorTest, FullQueueDropsTheOldestAndWarnsOnceWithTheCount) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto previous = spdlog::default_logger();
    // The warning is read back from this logger, so it is put in place before the selector exists.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    // The last argument bounds the queue at three measurements. Five are fired before any pass, so
    // stamps 1 and 2 are pushed out and 3, 4 and 5 remain.
    auto selector = std::make_unique<DataSelector>(bus, dir.path(), iodd, 3);
    connect();
    for (std::int64_t stamp = 1; stamp <= 5; ++stamp) {
        bus->fire_event(MeasurementEvent{"master1", 2, true, stamp, measurement});
    }
    selector->processMeasurements();
    std::vector<std::int64_t> stamps;
    for (const auto& event : filtered.take()) {
        stamps.push_back(event.timestamp);
    }
    EXPECT_EQ(stamps, (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(selector->droppedMeasurements(), 2u);
    // The worker reports at most once a second: one line for both drops.
    selector->start();
    // Another measurement gives the worker something to do; it fits the emptied queue and adds no
    // drop.
    bus->fire_event(MeasurementEvent{"master1", 2, true, 6, measurement});
    std::vector<std::string> warnings;
    for (int i = 0; i < 500 && warnings.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const auto& line : sink->last_formatted()) {
            if (line.find("measurement queue full") != std::string::npos) {
                warnings.push_back(line);
            }
        }
    }
    selector->join();
    // Put back before the assertion below, which may leave the test early, so later tests do not
    // log into this sink.
    spdlog::set_default_logger(previous);
    ASSERT_EQ(warnings.size(), 1u);
    // The first number counts the drops since the last report and the one in brackets the total;
    // in a first report both are 2.
    EXPECT_NE(warnings[0].find("dropped 2 (2 in all)"), std::string::npos) << warnings[0];
}

}  // namespace
