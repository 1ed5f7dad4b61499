/*
 * Drives EipDataGatherer against a simulated master in a child process, over loopback addresses,
 * and checks what it reports, stores, publishes and logs. The gatherer works in the background, so
 * tests poll its getters, or an EventRecorder on the shared bus, with eventually. The usual order
 * is to start the simulator, attach the recorder or log capture, start the gatherer, wait for its
 * devices, check, and join. Two later tests put a DeviceManager on top, which creates gatherers
 * through a factory, and one works on a bare ConnectionManager.
 */
#include "common/fs/ReadFile.h"
#include "linkvane/core/config/Configuration.h"
#include "linkvane/core/gatherer/IoddDeviceDescriptions.h"
#include "linkvane/core/eip/EipDataGatherer.h"
#include "linkvane/core/eip/IoConnection.h"
#include "linkvane/core/gatherer/DeviceManager.h"
#include "linkvane/core/eip/tests/SimMasterProcess.h"
#include "linkvane/core/events/Events.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"
#include "linkvane/core/tests/EventRecorder.h"
#include "linkvane/core/tests/ThreadWakeups.h"
#include "linkvane/iodd/IoddStore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

using namespace veltra::qevo;
using namespace std::chrono_literals;
using eiptest::SimMasterProcess;
using eiptest::eventually;

namespace {

using lvtest::EventRecorder;

// Short timings that the sleeps below are matched to: 700 ms holds one retryDelay of 500 ms and
// 1200 ms holds two, and the 5 s allowed for noticing a lost master lies above the 2000 ms
// sessionTimeout. Change them together.
EipEndpoints testEndpoints() {
    EipEndpoints endpoints;
    endpoints.udpPort = 0;  // a free port of our own, so tests may run side by side
    endpoints.sessionTimeout = 2000ms;
    endpoints.retryDelay = 500ms;
    return endpoints;
}

// The configuration, the master files and the IODD store of a test all live in dir. Gatherers are
// locals of the test bodies, so they are destroyed before dir and bus, which are members.
class EipGathererWithSim : public ::testing::Test {
protected:
    // Configuration is one shared instance for the whole process; without the reset a test would
    // see the settings and the directory of the test before it.
    void SetUp() override { Configuration::resetInstance(dir.path()); }

    // The master number is fixed at 2, which is why the tests look for master2.json and the name
    // "master2". With NoDeviceDescriptions no IODD is ever found, so measurements keep their bytes
    // under "rawData".
    std::unique_ptr<EipDataGatherer> gatherer(const std::string& address) {
        return std::make_unique<EipDataGatherer>(2, bus, dir.path().string(), address, testEndpoints(),
                                                 std::make_shared<NoDeviceDescriptions>());
    }

    // A gatherer publishing every 250 ms, connected and past its start.
    std::unique_ptr<EipDataGatherer> settledGatherer(const SimMasterProcess& sim, EventRecorder& events) {
        auto g = gatherer(sim.address);
        g->setInterval(250);
        g->start();
        EXPECT_TRUE(eventually([&] { return events.connected(0) && events.connected(2); }, 10s));
        // Two cycles of 250 ms, so that the work of connecting does not count in what the caller
        // measures next.
        std::this_thread::sleep_for(500ms);
        return g;
    }

    veltra::testing::TempDir dir;
    std::shared_ptr<dp::event_bus> bus = std::make_shared<dp::event_bus>();
};

// The size is compared first, so nothing is indexed while the list is still empty; count must be
// at least 3. Ports 0 and 2 stand for the identified devices, as a vendorId of 0 means that a port
// has none. The simulator leaves port 3 empty, so it cannot be waited for.
bool devicesKnown(EipDataGatherer& g, std::size_t count) {
    const auto devices = g.getDevices();
    return devices.size() == count && devices[0].vendorId != 0 && devices[2].vendorId != 0;
}

}  // namespace

TEST_F(EipGathererWithSim, FourPortMasterIsIdentifiedAndItsDevicesReported) {
    SimMasterProcess sim(eiptest::uniqueLoopbackAddress());
    ASSERT_TRUE(sim.start()) << "eip-master-sim did not start on " << sim.address;
    // Attached before the gatherer starts, otherwise the first connectivity events, checked by
    // position below, could be missed.
    EventRecorder events(*bus);
    auto g = gatherer(sim.address);
    ASSERT_TRUE(g->setInterval(100));
    g->start();
    ASSERT_TRUE(eventually([&] { return devicesKnown(*g, 4); }, 10s));

    const auto info = g->getMasterInfo();
    EXPECT_TRUE(info.connected);
    EXPECT_EQ(info.numberOfPorts, 4);
    EXPECT_EQ(info.vendorId, std::to_string(eip::kVeltraVendorId));
    EXPECT_EQ(info.productId, std::to_string(eip::kFourPortProductCode));
    EXPECT_EQ(info.firmwareRevision, "1.4");
    // Numbers are reported as decimal text: 0x00C0FFEE becomes "12648430", the same text the
    // stored file holds further down.
    EXPECT_EQ(info.serialNumber, std::to_string(0x00C0FFEE));
    EXPECT_EQ(info.interval, 100);

    const auto devices = g->getDevices();
    EXPECT_EQ(devices[0].portNumber, 0);
    EXPECT_EQ(devices[0].vendorId, 1234);
    EXPECT_EQ(devices[0].deviceId, 70001u);
    EXPECT_EQ(devices[0].productName, "VS-T100");
    EXPECT_EQ(devices[0].serialNumber, "T100-000001");
    EXPECT_EQ(devices[0].ioLinkRevision, "1.1");
    EXPECT_EQ(devices[2].ioLinkRevision, "1.0");
    EXPECT_EQ(devices[3].vendorId, 0);
    // Ports count from 0, so 4 is one past the last. The answer is a record with masterNumber 0,
    // not a failure.
    EXPECT_EQ(g->getDevice(4).masterNumber, 0);

    // Three measurements show that publishing goes on cycle after cycle, not just once at
    // connection.
    ASSERT_TRUE(eventually([&] { return events.measurementsOf(1).size() >= 3; }, 5s));
    const auto measurement = events.measurementsOf(1).back();
    EXPECT_EQ(measurement.masterName, "master2");
    EXPECT_TRUE(measurement.valid);
    ASSERT_TRUE(measurement.data.contains("rawData"));
    EXPECT_EQ(measurement.data["rawData"].size(), 32u);
    const auto connectivity = events.connectivityEvents();
    ASSERT_GE(connectivity.size(), 3u);
    EXPECT_EQ(connectivity[0].port, 0);
    EXPECT_EQ(connectivity[0].state, kConnected);
    // Port 5 does not exist on a four-port master; its output still reads as 32 zero bytes.
    EXPECT_EQ(g->getProcessData(5).output, std::vector<std::uint8_t>(32, 0));

    g->join();
    EXPECT_FALSE(g->isConnected());
    std::ifstream file(dir / "master2.json");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Compares the whole file byte for byte: keys in alphabetical order, two spaces of
    // indentation, no newline at the end. The identity values are strings, while interval,
    // numberOfPorts and typeId are numbers, so a change of type shows up here too.
    EXPECT_EQ(text, "{\n  \"firmwareRevision\": \"1.4\",\n  \"interval\": 100,\n  \"ipAddress\": \"" + sim.address +
                        "\",\n  \"numberOfPorts\": 4,\n  \"productId\": \"400\",\n  \"productName\": \"Veltra IO-Link "
                        "Master 4P sim\",\n  \"serialNumber\": \"12648430\",\n  \"typeId\": 2,\n  \"vendorId\": \"1738\"\n}");

    // Re-created from its file, as at start-up.
    EipDataGatherer again(2, bus, dir.path().string(), "", testEndpoints());
    // This gatherer was given an empty address and is never started, so the address, the port
    // count and the interval of 100 can only come from master2.json.
    EXPECT_EQ(again.getMasterInfo().ipAddress, sim.address);
    EXPECT_EQ(again.getMasterInfo().numberOfPorts, 4);
    EXPECT_EQ(again.getInterval(), 100);
}

TEST_F(EipGathererWithSim, ParametersTravelThroughTheIsduService) {
    SimMasterProcess sim(eiptest::uniqueLoopbackAddress());
    ASSERT_TRUE(sim.start());
    auto g = gatherer(sim.address);
    g->start();
    ASSERT_TRUE(eventually([&] { return devicesKnown(*g, 4); }, 10s));

    // Reading takes port, index, subindex, while writing takes port, data, index, subindex.
    EXPECT_EQ(g->readRawParameter(0, 64, 0), (std::vector<std::uint8_t>{0x00, 0xC8}));
    EXPECT_TRUE(g->writeRawParameter(2, {0x12, 0x34}, 90, 0));
    EXPECT_EQ(g->readRawParameter(2, 90, 0), (std::vector<std::uint8_t>{0x12, 0x34}));
    EXPECT_FALSE(g->writeRawParameter(0, {0x41}, 16, 0));  // identification texts are read-only
    EXPECT_TRUE(g->readRawParameter(0, 4711, 0).empty());  // the device refuses an unknown index
    EXPECT_TRUE(g->readRawParameter(3, 64, 0).empty());    // no device on the port
    // One past what 16 bits hold. Cut to 16 bits it would be index 0, so the empty answer has to
    // come from a check of the full value.
    EXPECT_TRUE(g->readRawParameter(0, 65536, 0).empty());
    // The same for the subindex: 256 cut to 8 bits would be 0, and index 64 with subindex 0 was
    // read successfully above.
    EXPECT_TRUE(g->readRawParameter(0, 64, 256).empty());
    EXPECT_TRUE(g->readRawParameter(4, 64, 0).empty());
    // A write without data is refused, although index 64 itself can be read.
    EXPECT_FALSE(g->writeRawParameter(0, {}, 64, 0));
    // The long text needs more than one frame on other links; here it is one reply.
    const auto text = g->readRawParameter(2, 91, 0);
    // The first 11 characters are exactly "This device". substr from position 0 is also valid on
    // an empty text, so a failed read fails the comparison instead of throwing.
    EXPECT_EQ(std::string(text.begin(), text.end()).substr(0, 11), "This device");
    g->join();
}

TEST_F(EipGathererWithSim, OutputsReachTheMasterAndComeBack) {
    SimMasterProcess sim(eiptest::uniqueLoopbackAddress());
    ASSERT_TRUE(sim.start());
    auto g = gatherer(sim.address);
    g->setInterval(50);
    g->start();
    ASSERT_TRUE(eventually([&] { return devicesKnown(*g, 4); }, 10s));

    std::uint8_t cq = 0;
    std::uint8_t iq = 0;
    EXPECT_TRUE(g->getPortModes(1, cq, iq));
    EXPECT_EQ(cq, 12);
    EXPECT_EQ(iq, 0x10);
    // Refused even with the very modes just read: over this link the port mode can be read but not
    // set, and pin 4 can be neither written nor read.
    EXPECT_FALSE(g->setPortMode(1, 12, 0x10));
    EXPECT_FALSE(g->writePin4(1, true));
    bool pin = true;
    EXPECT_FALSE(g->readPin4(1, pin));

    // 33 bytes is one more than a port's 32, and no bytes at all is refused as well. Anything from
    // 1 to 32 bytes lies between these two limits.
    EXPECT_FALSE(g->setProcessData(2, std::vector<std::uint8_t>(33, 1), true));
    EXPECT_FALSE(g->setProcessData(2, {}, true));
    ASSERT_TRUE(g->setProcessData(2, {0x01}, true));  // opens the valve of the pressure sensor
    // The output shows at once and with the length that was written, one byte and not padded to
    // 32. The input below has to travel to the simulator and back, so that check must wait.
    EXPECT_EQ(g->getProcessData(2).output, std::vector<std::uint8_t>{0x01});
    EXPECT_TRUE(eventually([&] {
        const auto input = g->getProcessData(2).input;
        // The size check keeps input[4] in range while no input has arrived yet; the echo is the
        // lowest bit of that byte.
        return input.size() == 32 && (input[4] & 0x01) != 0;
    }, 5s)) << "the valve echo did not come back";

    ASSERT_TRUE(g->writePin2(1, true));  // the simulator reads its pin-2 outputs back
    EXPECT_TRUE(eventually([&] { return g->readPin2(1, pin) && pin; }, 5s));
    ASSERT_TRUE(g->writePin2(1, false));
    // The return value must be part of the condition: a failed readPin2 also leaves pin false, as
    // the test of an unreachable master shows, and would pass for a cleared output.
    EXPECT_TRUE(eventually([&] { return g->readPin2(1, pin) && !pin; }, 5s));
    g->join();
}

TEST_F(EipGathererWithSim, EightPortMasterHasEightPorts) {
    SimMasterProcess sim(eiptest::uniqueLoopbackAddress(), {"--ports", "8"});
    ASSERT_TRUE(sim.start());
    auto g = gatherer(sim.address);
    g->start();
    ASSERT_TRUE(eventually([&] { return devicesKnown(*g, 8); }, 10s));
    EXPECT_EQ(g->getMasterInfo().numberOfPorts, 8);
    EXPECT_EQ(g->getDevices()[7].vendorId, 0);
    bool pin = true;
    // Port 5 lies beyond a four-port master, so this proves that outputs and inputs follow the
    // port count found at run time.
    ASSERT_TRUE(g->writePin2(5, true));
    EXPECT_TRUE(eventually([&] { return g->readPin2(5, pin) && pin; }, 5s));
    g->join();
}

TEST_F(EipGathererWithSim, LostMasterIsReconnectedWhenItIsBack) {
    SimMasterProcess sim(eiptest::uniqueLoopbackAddress());
    ASSERT_TRUE(sim.start());
    veltra::testing::LogCapture log;
    auto g = gatherer(sim.address);
    g->start();
    ASSERT_TRUE(eventually([&] { return devicesKnown(*g, 4); }, 10s));

    // SIGKILL leaves the simulator no chance to close the connection in an orderly way; the
    // gatherer has to notice the loss by itself and then drop its device list.
    sim.kill(SIGKILL);
    ASSERT_TRUE(eventually([&] { return !g->isConnected(); }, 5s));
    EXPECT_TRUE(g->getDevices().empty());
    std::this_thread::sleep_for(700ms);  // at least one refused attempt while it is away

    // A new process at the old address. The gatherer is neither restarted nor told, so its own
    // retry has to find the master again.
    SimMasterProcess back(sim.address);
    ASSERT_TRUE(back.start());
    EXPECT_TRUE(eventually([&] { return devicesKnown(*g, 4); }, 10s));
    g->join();
    EXPECT_TRUE(log.contains("handleConnection oopsie lost connection?"));
    EXPECT_TRUE(log.contains("EipDataGatherer network issue detected"));
    EXPECT_TRUE(log.contains("entering main loop!"));
}

// Identifying a master that cannot be served is final: the run ends by itself, before join is
// called. A network problem or a refused Forward Open keeps the run going instead.
TEST_F(EipGathererWithSim, ForeignOrUnknownMastersEndTheRun) {
    struct Case {
        std::vector<std::string> options;
        const char* warning;
    };
    const Case cases[] = {
        {{"--vendor-id", "99"}, "Cannot use unsupported master: Veltra IO-Link Master 4P sim  vendorId != 99"},
        {{"--product-code", "123"}, "Currently unsupported Veltra EIP master: Veltra IO-Link Master 4P sim"},
    };
    for (const auto& c : cases) {
        SimMasterProcess sim(eiptest::uniqueLoopbackAddress(), c.options);
        ASSERT_TRUE(sim.start());
        // A capture per case, so the warning of the first case cannot satisfy the second.
        veltra::testing::LogCapture log;
        auto g = gatherer(sim.address);
        g->start();
        EXPECT_TRUE(eventually([&] { return !g->isRunning(); }, 10s)) << c.warning;
        g->join();
        EXPECT_FALSE(g->isConnected());
        EXPECT_TRUE(g->getDevices().empty());
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
    }
}

TEST_F(EipGathererWithSim, RefusedForwardOpenIsRetried) {
    SimMasterProcess sim(eiptest::uniqueLoopbackAddress(), {"--refuse-forward-open"});
    ASSERT_TRUE(sim.start());
    veltra::testing::LogCapture log;
    auto g = gatherer(sim.address);
    g->start();
    // Identified (the file is written), but never connected.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "master2.json"); }, 5s));
    // With 500 ms between attempts, tries fall at about 0, 500 and 1000 ms; the log must show at
    // least two of them.
    std::this_thread::sleep_for(1200ms);  // two attempts at least
    EXPECT_FALSE(g->isConnected());
    // Still running although not connected: this is what tells a refusal worth retrying from an
    // unsupported master.
    EXPECT_TRUE(g->isRunning());
    g->join();
    EXPECT_TRUE(log.contains("Forward Open refused with status 0x01, extended status 0x0100"));
    EXPECT_GE(eiptest::occurrences(log.text(), "Forward Open for implicit messages failed."), 2u);
    EXPECT_TRUE(log.contains("EipDataGatherer network issue detected (Connection refused)!"));
}

TEST_F(EipGathererWithSim, UnreachableMasterKeepsRetryingAndStopsPromptly) {
    veltra::testing::LogCapture log;
    auto g = gatherer(eiptest::uniqueLoopbackAddress());  // nothing listens there
    g->start();
    // Shorter than the 500 ms retry delay, so join below will normally arrive while the gatherer
    // pauses between two attempts.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(g->isConnected());
    EXPECT_TRUE(g->readRawParameter(0, 16, 0).empty());
    bool pin = true;
    EXPECT_FALSE(g->readPin2(0, pin));
    // pin went in as true: a failed read sets it to false as well as returning false.
    EXPECT_FALSE(pin);
    std::uint8_t cq = 0;
    std::uint8_t iq = 0;
    EXPECT_FALSE(g->getPortModes(0, cq, iq));
    const auto start = std::chrono::steady_clock::now();
    g->join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The searched text stops at the parenthesis, so whichever network error the system reports is
    // accepted.
    EXPECT_TRUE(log.contains("EipDataGatherer network issue detected ("));
    EXPECT_TRUE(log.contains("EipDataGatherer::run() finished!"));
}

TEST_F(EipGathererWithSim, MeasurementsAreDecodedWithTheDevicesIodds) {
    Iodd::IoddStore store(dir / "iodds");
    // A key is made of vendor id, device id and IO-Link revision, so the first one fits port 0's
    // device: 1234, 70001 and "1.1". The device on port 2 is left out on purpose, to show both
    // kinds of measurement side by side.
    for (const char* key : {"1234_70001_1.1", "1234_70002_1.1"}) {
        const auto text = fsutil::readWholeFile(std::filesystem::path(LV_SOURCE_DIR) / "sim/iodds" / key / "iodd.xml");
        ASSERT_TRUE(text) << key;
        ASSERT_EQ(store.uploadIodd(*text), Iodd::IoddStore::kUploadStored) << key;
    }
    SimMasterProcess sim(eiptest::uniqueLoopbackAddress());
    ASSERT_TRUE(sim.start());
    EventRecorder events(*bus);
    EipDataGatherer g(2, bus, dir.path().string(), sim.address, testEndpoints(),
                      std::make_shared<IoddDeviceDescriptions>(store));
    g.setInterval(100);
    g.start();
    // Port 1's device has a condition variable: its data are decoded once the condition is read.
    for (int port : {0, 1}) {
        EXPECT_TRUE(eventually([&] {
            // The list is copied once and tested for emptiness before back(). Decoded means a
            // filled JSON object without "rawData"; an empty object does not count.
            const auto m = events.measurementsOf(port);
            return !m.empty() && m.back().data.is_object() && !m.back().data.contains("rawData") && !m.back().data.empty();
        }, 10s)) << "port " << port;
    }
    // The record learns of the IODD at the end of the cycle that decoded with it.
    EXPECT_TRUE(eventually([&] { return g.getDevice(0).ioddAvailable && g.getDevice(1).conditionRead; }, 5s));
    EXPECT_EQ(g.getDevice(1).conditionIndex, 80);
    EXPECT_FALSE(g.getDevice(2).ioddAvailable);  // its IODD was not uploaded
    EXPECT_TRUE(events.measurementsOf(2).back().data.contains("rawData"));
    const auto units = g.getProcessData(0).units;
    // dump() writes characters beyond ASCII as plain UTF-8 by default, so the degree sign can be
    // searched for directly.
    EXPECT_TRUE(units.dump().find("°C") != std::string::npos) << units.dump();
    // Port 0's device has no condition variable: its units are reported all the same.
    EXPECT_TRUE(eventually([&] {
        return events.count(events.conditions, [](const auto& e) {
                   return e.port == 0 && e.condition == 0 && e.units.dump().find("°C") != std::string::npos;
               }) > 0;
    }, 5s));
    g.join();
}

TEST_F(EipGathererWithSim, AFailedConditionReadIsRetriedInsteadOfHoldingMeasurementsBackForGood) {
    Iodd::IoddStore store(dir / "iodds");
    const auto text = fsutil::readWholeFile(std::filesystem::path(LV_SOURCE_DIR) / "sim/iodds/1234_70002_1.1/iodd.xml");
    ASSERT_TRUE(text);
    ASSERT_EQ(store.uploadIodd(*text), Iodd::IoddStore::kUploadStored);
    // The condition variable (index 80) of the distance sensor on port 1 refuses its first two reads:
    // the one at connection and the one when its IODD is found.
    SimMasterProcess sim(eiptest::uniqueLoopbackAddress(), {"--fail-reads", "80:2"});
    ASSERT_TRUE(sim.start());
    EventRecorder events(*bus);
    EipDataGatherer g(2, bus, dir.path().string(), sim.address, testEndpoints(),
                      std::make_shared<IoddDeviceDescriptions>(store));
    g.setInterval(100);
    g.start();
    // Waits for the moment the IODD is there but the condition is not, the only state in which the
    // next two checks mean anything.
    ASSERT_TRUE(eventually([&] { return events.ioddArrived(1); }, 10s));
    EXPECT_FALSE(g.getDevice(1).conditionRead);
    EXPECT_EQ(events.decodedMeasurements(1, "Distance"), 0u);
    // Both planned failures are used up by now, so the next read of index 80 succeeds. The limit
    // of 20 s leaves room for the pause before that retry.
    EXPECT_TRUE(eventually([&] { return events.decodedMeasurements(1, "Distance") > 0; }, 20s));
    EXPECT_TRUE(g.getDevice(1).conditionRead);
    EXPECT_TRUE(g.getProcessData(1).conditionKnown);
    g.join();
}

TEST_F(EipGathererWithSim, AnIdleLoopSleepsUntilTheNextCycleInsteadOfPolling) {
    SimMasterProcess sim(eiptest::uniqueLoopbackAddress());
    ASSERT_TRUE(sim.start());
    EventRecorder events(*bus);
    auto g = settledGatherer(sim, events);
    // The recorder has been collecting since the connection, so only the difference counts for the
    // two seconds measured.
    const auto measuredBefore = events.measurementsOf(0).size();
    const auto wakeups = lvtest::wakeupsDuring("EipGatherer", 2s);
    ASSERT_TRUE(wakeups);
    // Eight cycles and a wake-up per 50 ms at most, with room to spare; a 50 µs poll wakes thousands of times.
    EXPECT_LT(*wakeups, 400) << "wake-ups in 2 s";
    const auto published = events.measurementsOf(0).size() - measuredBefore;
    // Eight measurements are due in 2 s; 5 to 10 allows for a loaded machine but catches a loop
    // that sleeps too long or publishes too often.
    EXPECT_GE(published, 5u);
    EXPECT_LE(published, 10u);
    g->join();
}

TEST_F(EipGathererWithSim, AnIdleConnectionThreadSleepsUntilItsNextDatagramInsteadOfPolling) {
    SimMasterProcess sim(eiptest::uniqueLoopbackAddress());
    ASSERT_TRUE(sim.start());
    EventRecorder events(*bus);
    auto g = settledGatherer(sim, events);
    const auto wakeups = lvtest::wakeupsDuring("EipConnection", 2s);
    ASSERT_TRUE(wakeups);
    // A datagram in each direction per 50 ms is about 80 wake-ups in 2 s; a 10 ms poll adds 200 more.
    EXPECT_LT(*wakeups, 150) << "wake-ups in 2 s";
    g->join();
}

TEST(ConnectionManagerWait, InterruptEndsAWaitForTheNextDatagram) {
    eip::ConnectionManager manager(0);
    // std::launch::async is needed, since a deferred call would never start under wait_for. The
    // interrupt may come before or after the thread begins to wait, and both orders must end the
    // wait. The future's destructor waits for the thread, so the test cannot finish before
    // handleConnections returns.
    auto waiting = std::async(std::launch::async, [&] { manager.handleConnections(std::chrono::hours(1)); });
    manager.interrupt();
    EXPECT_EQ(waiting.wait_for(60s), std::future_status::ready);
    // Once interrupted, later waits return at once too (the connection thread is being stopped).
    auto again = std::async(std::launch::async, [&] { manager.handleConnections(std::chrono::hours(1)); });
    EXPECT_EQ(again.wait_for(60s), std::future_status::ready);
}

// A connect learns at once what the address answered with: an adapter that
// is no master this gateway can serve is refused with the reason and leaves
// nothing behind; a master that can be served, or an address that does not
// answer in time, stays added.
TEST_F(EipGathererWithSim, AMasterThatCannotBeServedIsRefusedWithTheReasonWhenAdded) {
    const struct {
        const char* name;
        std::vector<std::string> simArguments;  // empty name: no simulator at that address
        // Decides whether the simulator is started. An empty argument list alone does not: the
        // case "a master of ours" runs the simulator with its defaults.
        bool simulated;
        const char* reason;  // empty: stays added
    } cases[] = {
        {"an adapter of another maker", {"--vendor-id", "1", "--product-code", "65001"}, true,
         "is no IO-Link master this gateway can serve: product \"Veltra IO-Link Master 4P sim\", vendor id 1, "
         "product code 65001"},
        {"a master of ours of an unknown kind", {"--product-code", "999"}, true,
         "is an IO-Link master of a kind this gateway cannot serve"},
        {"a master of ours", {}, true, ""},
        {"nothing at that address", {}, false, ""},
    };
    // The manager creates its gatherers itself, so the factory is the way to give them the test's
    // free UDP port and short timings.
    auto factory = std::make_shared<FunctionGathererFactory>(
        nullptr, [](std::uint32_t number, std::shared_ptr<dp::event_bus> eventBus, const std::string& configDir,
                    const std::string& ip) -> std::shared_ptr<DataGatherer> {
            return std::make_shared<EipDataGatherer>(static_cast<int>(number), std::move(eventBus), configDir, ip,
                                                     testEndpoints(), std::make_shared<NoDeviceDescriptions>());
        });
    const auto eip = static_cast<std::int32_t>(MasterType::EIP);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built in the unsimulated case too, but only for its address; as it is not started,
        // nothing answers there.
        SimMasterProcess sim(eiptest::uniqueLoopbackAddress(), c.simArguments);
        if (c.simulated) {
            ASSERT_TRUE(sim.start());
        }
        DeviceManager manager(bus, dir.path().string(), factory);
        veltra::testing::LogCapture log;
        ASSERT_TRUE(manager.addMaster(eip, sim.address));
        // The wait for an answer is limited to 3 s. An empty string means that the master stays,
        // whether it can be served or did not answer in time.
        const std::string reason = manager.refuseUnservableMaster(sim.address, 3000ms);
        if (*c.reason == '\0') {
            EXPECT_EQ(reason, "");
            EXPECT_EQ(manager.getMasterInfos().size(), 1u);
        } else {
            // The address and the reason must stand together, joined by one space; text before or
            // after them is allowed.
            EXPECT_NE(reason.find(sim.address + " " + c.reason), std::string::npos) << reason;
            EXPECT_TRUE(manager.getMasterInfos().empty());
            EXPECT_FALSE(std::filesystem::exists(dir / "master2.json"));
            EXPECT_TRUE(log.contains("DeviceManager refused master 2: " + reason)) << log.text();
        }
        manager.stopMasters();
        // The cases share one directory, so a master that stayed is removed before the next
        // manager is built on it.
        for (const auto& info : manager.getMasterInfos()) {
            manager.removeMaster(static_cast<std::uint32_t>(info.masterNumber));
        }
    }
}

TEST_F(EipGathererWithSim, AnUnsupportedMasterIsRemovedOnceItsGathererFindsOut) {
    SimMasterProcess sim(eiptest::uniqueLoopbackAddress(), {"--vendor-id", "1"});
    ASSERT_TRUE(sim.start());
    auto factory = std::make_shared<FunctionGathererFactory>(
        nullptr, [](std::uint32_t number, std::shared_ptr<dp::event_bus> eventBus, const std::string& configDir,
                    const std::string& ip) -> std::shared_ptr<DataGatherer> {
            return std::make_shared<EipDataGatherer>(static_cast<int>(number), std::move(eventBus), configDir, ip,
                                                     testEndpoints(), std::make_shared<NoDeviceDescriptions>());
        });
    DeviceManager manager(bus, dir.path().string(), factory);
    manager.initialStart();
    // Planted under the number the new master will get, to show that its port files go together
    // with master2.json. The temporary stream closes at the end of the statement, so the file is
    // complete before the master is added.
    std::ofstream(dir / "master2port0.dsconf") << "x";
    veltra::testing::LogCapture log;
    const auto eip = static_cast<std::int32_t>(MasterType::EIP);
    ASSERT_TRUE(manager.addMaster(eip, sim.address));
    // Nobody calls refuseUnservableMaster here: the manager has to drop the master by itself after
    // the gatherer's run has ended. The files are checked right afterwards without another wait,
    // so they must be gone by the time the list is empty.
    EXPECT_TRUE(eventually([&] { return manager.getMasterInfos().empty(); }, 10s));
    EXPECT_TRUE(log.contains("Cannot use unsupported master: "));
    EXPECT_FALSE(std::filesystem::exists(dir / "master2.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "master2port0.dsconf"));
    // Asked again, the master is tried again rather than refused as already present.
    EXPECT_TRUE(manager.addMaster(eip, sim.address));
    manager.stopMasters();
}
