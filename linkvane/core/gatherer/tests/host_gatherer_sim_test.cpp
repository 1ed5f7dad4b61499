// HostGatherer against coprocessor-sim: devices connect, data flow decoded or raw,
// port operations reach the simulator, and the faults stay mended.

#include "linkvane/core/config/Configuration.h"
#include "linkvane/core/events/Events.h"
#include "linkvane/core/gatherer/HostGatherer.h"
#include "linkvane/core/masterlink/MasterLink.h"
#include "common/testing/TempDir.h"
#include "linkvane/core/tests/EventRecorder.h"
#include "common/testing/Eventually.h"
#include "linkvane/core/tests/ThreadWakeups.h"
#include "linkvane/iodd/IoddStore.h"
#include "sim/coprocessor/tests/CoprocessorSimProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace veltra::qevo;
using namespace std::chrono_literals;
using veltra::sim::testing::CoprocessorSimProcess;

namespace {

using veltra::testing::eventually;

using Recorder = lvtest::EventRecorder;

class HostGathererAgainstSim : public ::testing::Test {
protected:
    explicit HostGathererAgainstSim(const std::string& devicesFile = "")
        : sim(devicesFile), store(storeDir.path() / "iodds") {
        // The configuration is shared by the whole process, so it is pointed at this test's
        // directory before any gatherer is made.
        Configuration::resetInstance(configDir.path());
        // Has to be set before a gatherer starts. The last argument overwrites the value of the
        // previous test, whose simulator had its own socket.
        setenv("IOL_COPROCESSOR_SIM", sim.socketPath().c_str(), 1);
        iol_set_hardware(nullptr);
        // The store knows the temperature and distance sensors, not the pressure sensor on port 3.
        for (const char* iodd : {"1234_70001_1.1", "1234_70002_1.1"}) {
            // copy_file does not create missing directories, so the folder has to exist first.
            std::filesystem::create_directories(store.location() + "/" + iodd);
            std::filesystem::copy_file(std::string(LV_SOURCE_DIR) + "/sim/iodds/" + iodd + "/iodd.xml",
                                       store.location() + "/" + iodd + "/iodd.xml");
        }
    }
    // The gatherer works with the bus, the store and the simulator, so it is joined and released
    // before any of them is destroyed. It is null when a test failed before starting one.
    ~HostGathererAgainstSim() override {
        if (gatherer) gatherer->join();
        gatherer.reset();
        iol_set_hardware(nullptr);
    }

    std::shared_ptr<HostGatherer> makeGatherer(std::shared_ptr<IolClient> client = nullptr) {
        auto g = client ? std::make_shared<HostGatherer>(1, bus, configDir.path().string(), client, false)
                        : std::make_shared<HostGatherer>(1, bus, configDir.path().string());
        // The store is handed over by address and set before start. It belongs to the fixture and
        // must outlive the gatherer.
        g->useIoddStore(&store);
        return g;
    }
    // Returns once the gatherer has its connection, which says nothing about the devices yet:
    // tests wait for the connect or IODD events they need. A second call replaces the gatherer, so
    // the test joins the old one first.
    void startGatherer(std::shared_ptr<IolClient> client = nullptr) {
        gatherer = makeGatherer(std::move(client));
        gatherer->start();
        ASSERT_TRUE(eventually([&] { return gatherer->isConnected(); }));
    }

    CoprocessorSimProcess sim;
    veltra::testing::TempDir configDir;
    veltra::testing::TempDir storeDir;
    Iodd::IoddStore store;
    std::shared_ptr<dp::event_bus> bus = std::make_shared<dp::event_bus>();
    Recorder recorder{*bus};
    std::shared_ptr<HostGatherer> gatherer;
};

}  // namespace

// Follows the devices through one whole run: connection, decoded or raw data, identification, a
// parameter write that changes the layout, unplugging and the final join. Each part builds on the
// state the one before has left.
TEST_F(HostGathererAgainstSim, DevicesConnectDataFlowAndUnplugDisconnects) {
    startGatherer();
    ASSERT_TRUE(eventually([&] { return recorder.connected(1) && recorder.connected(2) && recorder.connected(3); }));
    ASSERT_TRUE(eventually([&] {
        auto m = recorder.lastMeasurement(1);
        return m && m->data.contains("Temperature");
    }));
    EXPECT_FALSE(recorder.connected(4));

    // Decoded with the IODD (names), or raw bytes for the device without IODD.
    const auto raw = recorder.lastMeasurement(3);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->data.contains("rawData"));
    EXPECT_EQ(raw->data["rawData"].size(), 6u);
    EXPECT_TRUE(eventually([&] { return recorder.count(recorder.conditions, [](const auto& e) { return e.port == 2; }) > 0; }));
    // Identification runs beside the cycle: the IODD event follows once it has finished.
    ASSERT_TRUE(eventually([&] { return recorder.ioddArrived(1) && recorder.ioddArrived(2); }));

    // Read only after the IODD events, because identification fills these fields beside the cycle
    // and they could still be empty earlier.
    const DeviceRecord record = gatherer->getDevice(1);
    EXPECT_EQ(record.vendorName, "Veltra Sim Devices");
    EXPECT_EQ(record.productName, "VS-T100");
    EXPECT_EQ(record.serialNumber, "T100-000001");
    EXPECT_EQ(record.productUri, "https://example.invalid/vs-t100");
    EXPECT_EQ(record.ioLinkRevision, "1.1");
    EXPECT_EQ(gatherer->getDevice(3).ioLinkRevision, "1.0");
    EXPECT_TRUE(gatherer->getDevice(2).conditionRead);
    const ProcessDataSnapshot snapshot = gatherer->getProcessData(1);
    EXPECT_TRUE(snapshot.hasData);
    EXPECT_TRUE(snapshot.conditionKnown);
    EXPECT_EQ(snapshot.input.size(), 4u);
    EXPECT_FALSE(gatherer->getProcessData(4).hasData);

    // Parameter access with the condition refresh: switching the layout gives one condition event.
    const auto before = recorder.count(recorder.conditions, [](const auto& e) { return e.port == 2; });
    EXPECT_EQ(gatherer->readRawParameter(2, 81, 0), (std::vector<std::uint8_t>{0x01, 0xF4}));
    // 256 is one more than a byte can hold. Cut down to 8 bits it would be 0 and return the two
    // bytes of the line above, so an empty answer proves that it is refused.
    EXPECT_TRUE(gatherer->readRawParameter(2, 81, 256).empty());
    EXPECT_TRUE(gatherer->writeRawParameter(2, {0x01}, 80, 0));
    // Checked without waiting: the new condition has to be in the record by the time the write
    // returns. Only the event and the new layout may come later.
    EXPECT_EQ(gatherer->getDevice(2).condition, 1);
    EXPECT_TRUE(eventually([&] {
        return recorder.count(recorder.conditions, [](const auto& e) { return e.port == 2; }) == before + 1;
    }));
    EXPECT_TRUE(eventually([&] {
        auto m = recorder.lastMeasurement(2);
        return m && m->data.size() == 3;  // distance, quality and switch
    }));

    sim.control({{"cmd", "unplug"}, {"port", 2}});
    ASSERT_TRUE(eventually([&] { return recorder.connected(2, kDisconnected); }));
    EXPECT_TRUE(eventually([&] {
        return recorder.count(recorder.iodds, [](const auto& e) { return e.port == 2 && e.ioddAvailable == 0; }) == 1;
    }));
    // Unplugging must also clear the output data, leaving 32 zero bytes and nothing of what was
    // set before.
    EXPECT_EQ(gatherer->getProcessData(2).output, std::vector<std::uint8_t>(32, 0));

    gatherer->join();
    EXPECT_FALSE(gatherer->isConnected());
    // Joining gives every port mode 0 in the simulator, including port 4, which has no device.
    for (int port = 1; port <= 4; ++port) EXPECT_EQ(sim.port(port)["mode"], 0) << port;
}

// The two pin modes are joined into one value: 4 for pin 4 and 0x20 for pin 2 give 0x24.
TEST_F(HostGathererAgainstSim, PortModeReachesTheSimulatorAndSurvivesARestart) {
    startGatherer();
    EXPECT_TRUE(gatherer->setPortMode(3, 4, 0x20));
    EXPECT_EQ(sim.port(3)["mode"], 0x24);
    std::uint8_t cq = 0, iq = 0;
    EXPECT_TRUE(gatherer->getPortModes(3, cq, iq));
    EXPECT_EQ(cq, 4);
    EXPECT_EQ(iq, 0x20);
    nlohmann::json file;
    std::ifstream(gatherer->getConfigPath()) >> file;
    // The file's array counts from 0, so port 3 is entry 2.
    EXPECT_EQ(file["ports"][2]["portModePin4"], 4);
    EXPECT_EQ(file["ports"][2]["portModePin2"], 0x20);

    gatherer->join();
    // The simulator has forgotten the mode by now, so the 0x24 seen after the restart can only
    // come from the master file.
    EXPECT_EQ(sim.port(3)["mode"], 0);
    startGatherer();
    EXPECT_TRUE(sim.waitFor([](const auto& s) { return s["ports"][2]["mode"] == 0x24 && s["ports"][0]["mode"] == 0x1C; }));
}

TEST_F(HostGathererAgainstSim, PinWritesReportWhatTheCoprocessorDid) {
    startGatherer();
    EXPECT_FALSE(gatherer->writePin2(4, true));  // pin 2 is a digital input by default
    EXPECT_FALSE(gatherer->writePin4(4, true));  // pin 4 runs IO-Link
    // With both pins switched over, the same two writes that were refused above must succeed.
    EXPECT_TRUE(gatherer->setPortMode(4, 4, 0x20));
    EXPECT_TRUE(gatherer->writePin2(4, true));
    EXPECT_TRUE(gatherer->writePin4(4, true));
    EXPECT_TRUE(sim.waitFor([](const auto& s) { return s["ports"][3]["pin4Output"] == true && s["ports"][3]["pin2Level"] == 1; }));
    bool level = false;
    EXPECT_TRUE(gatherer->readPin2(4, level));
    EXPECT_TRUE(level);
    // Ports count from 1, so 0 has to be refused and not turned into an index.
    EXPECT_FALSE(gatherer->writePin2(0, true));  // no such port
}

TEST_F(HostGathererAgainstSim, AFailedConditionReadHoldsMeasurementsBackUntilItSucceeds) {
    // Set before the start so that the very first condition read already fails.
    sim.control({{"cmd", "isdu"}, {"port", 2}, {"behaviour", "fail"}, {"index", 80}});
    startGatherer();
    ASSERT_TRUE(eventually([&] { return recorder.ioddArrived(2); }));
    std::this_thread::sleep_for(1s);
    // Before identification the device's measurements are raw bytes; with its IODD known but
    // its condition unread, none go out decoded with a layout that may not be the device's.
    EXPECT_EQ(recorder.decodedMeasurements(2, "Distance"), 0u);
    // Port 1 is the control: its decoded measurements show that the cycle was running, so the zero
    // for port 2 means held back and not merely late.
    EXPECT_GT(recorder.decodedMeasurements(1, "Temperature"), 0u);
    EXPECT_FALSE(gatherer->getDevice(2).conditionRead);
    EXPECT_FALSE(gatherer->getProcessData(2).conditionKnown);
    // Only the fault is lifted, with no new connection. The gatherer has to repeat the read by
    // itself before decoded measurements can appear.
    sim.control({{"cmd", "isdu"}, {"port", 2}, {"behaviour", "normal"}});
    EXPECT_TRUE(eventually([&] { return recorder.decodedMeasurements(2, "Distance") > 0; }));
    EXPECT_TRUE(gatherer->getDevice(2).conditionRead);
    EXPECT_TRUE(gatherer->getProcessData(2).conditionKnown);
}

TEST_F(HostGathererAgainstSim, AZeroOrNegativeIntervalDoesNotSpin) {
    startGatherer();
    // Waits until the start is over, so that the counts below show the steady cycle and not the
    // extra work of identification.
    ASSERT_TRUE(eventually([&] { return recorder.ioddArrived(1) && recorder.ioddArrived(2) && recorder.connected(3); }));
    std::this_thread::sleep_for(300ms);  // the condition reads that follow the IODD events
    for (const std::int64_t interval : {0, -250}) {
        Configuration::getInstance().setMqttInterval(interval);
        const auto before = recorder.count(recorder.measurements, [](const auto& e) { return e.port == 1; });
        std::this_thread::sleep_for(500ms);
        const auto during = recorder.count(recorder.measurements, [](const auto& e) { return e.port == 1; }) - before;
        // At most one publish per minimum interval (10 ms): 50, with room for scheduling.
        EXPECT_LE(during, 60u) << interval;
        // The lower bound guards the other side: an interval of 0 or less must not stop publishing
        // either.
        EXPECT_GE(during, 5u) << interval;
    }
    Configuration::getInstance().setMqttInterval(250);
}

TEST_F(HostGathererAgainstSim, IdentificationDoesNotHoldTheRecordsWhileItReads) {
    // Every ISDU answer of port 1 takes 300 ms: its identification lasts about 4 s.
    sim.control({{"cmd", "isduDelay"}, {"port", 1}, {"ms", 300}});
    startGatherer();
    // Three requests show that identification is under way, with most of its 4 s still ahead for
    // the probes below.
    ASSERT_TRUE(eventually([&] { return sim.port(1)["isduRequests"] >= 3; }));
    for (int i = 0; i < 5; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        (void)gatherer->getDevices();
        (void)gatherer->getDevice(1);
        // The limit is well below the 300 ms of a single answer, so a lock held during a read
        // would show. Five probes, 100 ms apart, make it unlikely that all of them fall between
        // two reads.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 100ms);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(recorder.connected(1));  // still identifying
    // Needs more than the default limit, as the slowed identification alone takes about 4 s.
    EXPECT_TRUE(eventually([&] { return recorder.connected(1); }, 20s));
    EXPECT_EQ(gatherer->getDevice(1).productName, "VS-T100");
}

namespace {

// The default devices on ports 1-3 and a second distance sensor on port 4.
std::string fourDevicesFile(const std::filesystem::path& dir) {
    std::ifstream in(std::string(LV_SOURCE_DIR) + "/sim/devices/default-devices.json");
    nlohmann::json set = nlohmann::json::parse(in);
    nlohmann::json fourth;
    // Copies the entry of port 2, so changing the port below leaves the original in the set
    // untouched.
    for (const auto& device : set["devices"]) {
        if (device["port"] == 2) fourth = device;
    }
    fourth["port"] = 4;
    set["devices"].push_back(fourth);
    const auto path = dir / "four-devices.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path reaches the simulator.
    std::ofstream(path) << set.dump();
    return path.string();
}

class HostGathererWithFourDevices : public HostGathererAgainstSim {
protected:
    HostGathererWithFourDevices() : HostGathererAgainstSim(fourDevicesFile(filesDir.path())) {}
    static inline veltra::testing::TempDir filesDir;
};

}  // namespace

// Port 4 has a device that never answers a parameter request. Ports 1 to 3 must keep publishing at
// their interval while its identification hangs.
TEST_F(HostGathererWithFourDevices, ADeviceThatNeverAnswersDoesNotSlowTheOtherPorts) {
    sim.control({{"cmd", "isdu"}, {"port", 4}, {"behaviour", "silent"}});
    Configuration::getInstance().setMqttInterval(250);
    startGatherer();
    ASSERT_TRUE(eventually([&] {
        return recorder.decodedMeasurements(1, "Temperature") > 0 && recorder.decodedMeasurements(2, "Distance") > 0 &&
               recorder.connected(3);
    }, 20s));
    // Counts by port, with port 1 at index 0. Taking the difference of two such counts leaves the
    // start-up out of the result.
    const auto counts = [&] {
        std::array<std::size_t, 4> n{};
        for (int port = 1; port <= 4; ++port) n[port - 1] = recorder.measurementsOf(port).size();
        return n;
    };
    const auto before = counts();
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20s);
    const auto after = counts();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    for (int port = 1; port <= 3; ++port) {
        // 20 s at 250 ms give 80 measurements. The bounds of 40 and 88 allow for half of them
        // lost, or a tenth more.
        const auto published = after[port - 1] - before[port - 1];
        std::printf("port %d: %zu measurements in %.2f s, mean interval %.1f ms\n", port, published, seconds,
                    published ? seconds * 1000.0 / static_cast<double>(published) : 0.0);
        // 80 at 250 ms; a loaded machine may lose some, a silent device must not cost most of them.
        EXPECT_GE(published, 40u) << port;
        EXPECT_LE(published, 88u) << port;
    }
    // The silent device is still being identified: not announced, nothing decoded.
    EXPECT_FALSE(recorder.connected(4));
    EXPECT_EQ(recorder.decodedMeasurements(4, "Distance"), 0u);
}

TEST_F(HostGathererAgainstSim, AnIdleLoopSleepsUntilTheNextCycleInsteadOfPolling) {
    Configuration::getInstance().setMqttInterval(250);
    startGatherer();
    ASSERT_TRUE(eventually([&] { return recorder.ioddArrived(1) && recorder.ioddArrived(2) && recorder.connected(3); }));
    std::this_thread::sleep_for(500ms);
    const auto measuredBefore = recorder.measurementsOf(1).size();
    // Looks at the thread by its name. The result is optional, and the assertion keeps a thread
    // that was not found from passing as one with few wake-ups.
    const auto wakeups = lvtest::wakeupsDuring("HostGatherer", 2s);
    ASSERT_TRUE(wakeups);
    // Eight cycles and a wake-up per 50 ms at most, with room to spare; a 50 µs poll wakes thousands of times.
    EXPECT_LT(*wakeups, 400) << "wake-ups in 2 s";
    const auto published = recorder.measurementsOf(1).size() - measuredBefore;
    // 2 s at 250 ms give 8 measurements. The range of 5 to 10 shows that the loop sleeps little
    // because it has work and still keeps its pace.
    EXPECT_GE(published, 5u);
    EXPECT_LE(published, 10u);
}

// The simulator is killed and started again under a running gatherer, which is never restarted. It
// has to report each device gone, stay quiet meanwhile, and bring the devices and port modes back
// by itself.
TEST_F(HostGathererAgainstSim, ALostCoprocessorIsNoticedAndItsDevicesReconnectOnceItIsBack) {
    Configuration::getInstance().setMqttInterval(250);
    startGatherer();
    ASSERT_TRUE(eventually([&] {
        return recorder.decodedMeasurements(1, "Temperature") > 0 && recorder.decodedMeasurements(2, "Distance") > 0 &&
               recorder.connected(3);
    }, 20s));
    // Counts over the whole run, so a loss shows as one disconnection and the return as a second
    // connection beside that of the start.
    const auto events = [&](int port, std::int32_t state) {
        return recorder.count(recorder.connectivity, [&](const auto& e) { return e.port == port && e.state == state; });
    };

    const auto lostAt = std::chrono::steady_clock::now();
    sim.crash();
    // Measured on an idle machine: within 1 s; the bound leaves room for a loaded one.
    ASSERT_TRUE(eventually([&] {
        return events(1, kDisconnected) == 1 && events(2, kDisconnected) == 1 && events(3, kDisconnected) == 1;
    }, 10s));
    std::printf("disconnect events %lld ms after the loss\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - lostAt).count()));
    EXPECT_FALSE(gatherer->getProcessData(1).hasData);
    const auto publishedWhileGone = recorder.measurements.size();
    std::this_thread::sleep_for(1500ms);
    // 1.5 s would be six cycles at 250 ms, and none of them may publish while the co-processor is
    // gone.
    EXPECT_EQ(recorder.count(recorder.measurements, [](const auto&) { return true; }), publishedWhileGone);

    const auto backAt = std::chrono::steady_clock::now();
    sim.restart();
    ASSERT_TRUE(eventually([&] {
        return events(1, kConnected) == 2 && events(2, kConnected) == 2 && events(3, kConnected) == 2;
    }, 30s));
    // Taken after the reconnection, so that only measurements published since then can satisfy the
    // wait below.
    const auto before = recorder.measurementsOf(1).size();
    EXPECT_TRUE(eventually([&] {
        return recorder.measurementsOf(1).size() > before && recorder.lastMeasurement(2) &&
               recorder.lastMeasurement(2)->data.contains("Distance");
    }, 20s));
    std::printf("all devices publishing %lld ms after the co-processor was back\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - backAt).count()));
    EXPECT_EQ(sim.port(1)["mode"], 0x1C);  // the master file's modes, given again
}

// A lost co-processor leaves all ones on the bus, and the exchanges fail for
// about half a second before the loss is certain: nothing read meanwhile may
// go out as a measurement, while the disconnection follows as before.
// A co-processor that stops answering for less than the link's loss bound
// (500 ms) and then goes on as before: its ports were never lost, so nothing is
// reported disconnected, nothing is published while it is silent, and the
// measurements go on as soon as it answers.
TEST_F(HostGathererAgainstSim, AFreezeShorterThanTheLossBoundEndsWithoutADisconnect) {
    Configuration::getInstance().setMqttInterval(20);
    startGatherer();
    ASSERT_TRUE(eventually([&] { return recorder.connected(1) && recorder.connected(2) && recorder.connected(3); }, 20s));
    const auto disconnections = [&] {
        return recorder.count(recorder.connectivity, [](const auto& e) { return e.state == kDisconnected; });
    };
    for (const auto hold : {50ms, 200ms, 350ms}) {
        SCOPED_TRACE("frozen for " + std::to_string(hold.count()) + " ms");
        const auto before = disconnections();
        sim.control({{"cmd", "halt"}});
        std::this_thread::sleep_for(hold);
        sim.control({{"cmd", "resume"}});
        const auto measured = recorder.measurementsOf(1).size();
        ASSERT_TRUE(eventually([&] { return recorder.measurementsOf(1).size() > measured + 5; }, 2s));
        std::this_thread::sleep_for(700ms);  // past the loss bound
        EXPECT_EQ(disconnections(), before);
    }
    std::lock_guard lock(recorder.mutex);
    for (const auto& e : recorder.measurements) {
        EXPECT_TRUE(e.valid && !e.data.is_null()) << "port " << e.port << ": " << e.data.dump();
    }
}

// A lost co-processor leaves all ones on the bus, and the exchanges fail for
// about half a second before the loss is certain: nothing read meanwhile may
// go out as a measurement, while the disconnection follows as before.
TEST_F(HostGathererAgainstSim, NothingDecodedFromALostCoprocessorIsPublished) {
    // 10 ms is the shortest interval, so about 50 cycles fall into the half second in which the
    // loss is not yet certain, and each is a chance to publish something wrong.
    Configuration::getInstance().setMqttInterval(10);
    startGatherer();
    ASSERT_TRUE(eventually([&] {
        return recorder.decodedMeasurements(1, "Temperature") > 0 && recorder.decodedMeasurements(2, "Distance") > 0 &&
               recorder.connected(3);
    }, 20s));
    // Recognises what all ones turn into: 255 for one byte, 65535 for two, and -0.1 for a signed
    // -1 counted in tenths. A measurement marked as not valid counts as a failure too.
    const auto fromAllOnes = [](const MeasurementEvent& e) {
        const auto is = [&](const char* item, double value) {
            // The type is checked before the conversion, because get would throw on a value that
            // is not a number.
            return e.data.contains(item) && e.data[item].is_number() && e.data[item].get<double>() == value;
        };
        bool rawOnes = e.data.contains("rawData") && !e.data["rawData"].empty();
        // Starts true only for a list with content, and one byte other than 255 makes it false.
        // Without rawData the default array is empty and the loop does nothing.
        for (const auto& byte : e.data.value("rawData", nlohmann::json::array())) rawOnes = rawOnes && byte == 255;
        return !e.valid || is("Status", 255) || is("Temperature", -0.1) || is("Distance", 65535) || rawOnes;
    };
    const auto disconnections = [&] {
        return recorder.count(recorder.connectivity, [](const auto& e) { return e.state == kDisconnected; });
    };
    const auto connections = [&] {
        return recorder.count(recorder.connectivity, [](const auto& e) { return e.state == kConnected; });
    };
    // Covers a process that dies and one that only stops answering, and then a death once more
    // after the recovery from a halt.
    for (const bool halt : {false, true, false}) {
        // The recorder keeps the events of earlier rounds, so each round compares with its own
        // starting counts: three devices make three more events.
        const auto disconnectedBefore = disconnections();
        const auto connectedBefore = connections();
        if (halt) {
            sim.control({{"cmd", "halt"}});
        } else {
            sim.crash();
        }
        ASSERT_TRUE(eventually([&] { return disconnections() == disconnectedBefore + 3; }, 10s)) << "halt " << halt;
        if (halt) {
            sim.control({{"cmd", "resume"}});
        } else {
            sim.restart();
        }
        ASSERT_TRUE(eventually([&] { return connections() == connectedBefore + 3; }, 30s)) << "halt " << halt;
        const auto measured = recorder.measurementsOf(1).size();
        // Waits for several fresh measurements, so that publishing is really going again before
        // the next loss.
        ASSERT_TRUE(eventually([&] { return recorder.measurementsOf(1).size() > measured + 5; }, 10s));
    }
    // The gatherer is still publishing here, so the lock keeps the list from changing under the
    // loop. Checking once at the end covers all three rounds and the recoveries between them.
    std::lock_guard lock(recorder.mutex);
    for (const auto& e : recorder.measurements) {
        EXPECT_FALSE(fromAllOnes(e)) << "port " << e.port << ": " << e.data.dump() << " valid " << e.valid;
    }
}
