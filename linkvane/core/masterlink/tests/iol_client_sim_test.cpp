// IolClient against coprocessor-sim over the simulated access layer.

#include "linkvane/core/masterlink/IolClient.h"
#include "linkvane/core/masterlink/MasterLink.h"
#include "common/testing/Eventually.h"
#include "linkvane/core/tests/ThreadWakeups.h"
#include "sim/coprocessor/tests/CoprocessorSimProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

using namespace veltra::qevo;
using namespace std::chrono_literals;
using veltra::sim::testing::CoprocessorSimProcess;

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

using veltra::testing::eventually;

class ClientAgainstSim : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("IOL_COPROCESSOR_SIM", sim.socketPath().c_str(), 1);
        iol_set_hardware(nullptr);  // pick up this test's socket
    }
    void TearDown() override {
        client.reset();
        iol_set_hardware(nullptr);
    }

    // Starts the client and puts every port into IO-Link mode with pin 2 as input.
    void startOperating() {
        ASSERT_TRUE(client->start());
        for (int port = 0; port < 4; ++port) ASSERT_EQ(client->setPortMode(port, 0x1C), 0) << port;
    }

    bool connected(int port) {
        std::vector<std::uint8_t> data;
        std::uint16_t vendor = 0;
        std::uint32_t device = 0;
        bool valid = false;
        return client->readProcessData(port, data, vendor, device, valid);
    }

    CoprocessorSimProcess sim;
    std::unique_ptr<IolClient> client = std::make_unique<IolClient>();
};

}  // namespace

TEST_F(ClientAgainstSim, ReadsIdentityParametersAndChangingProcessData) {
    startOperating();
    EXPECT_EQ(client->getFirmwareRevision(), "1.2.3.");
    ASSERT_TRUE(eventually([&] { return connected(0) && connected(1) && connected(2); }));
    EXPECT_FALSE(connected(3));  // port 4 is empty

    std::uint16_t vendor = 0;
    std::uint32_t device = 0;
    ASSERT_TRUE(client->readDeviceIds(1, vendor, device));
    EXPECT_EQ(vendor, 1234);
    EXPECT_EQ(device, 70002u);
    EXPECT_EQ(client->getPortMode(1), 0x1C);

    std::vector<std::uint8_t> data;
    EXPECT_EQ(client->readRawParameter(0, data, 18, 0), 0);
    EXPECT_EQ(data, bytes("VS-T100"));
    EXPECT_EQ(client->readRawParameter(0, data, 0, 5), 0);
    EXPECT_EQ(data, std::vector<std::uint8_t>{0x11});
    // A refused read carries the device's error bytes or-ed together (0x80 | 0x11).
    EXPECT_EQ(client->readRawParameter(0, data, 300, 0), 0x91);
    EXPECT_TRUE(data.empty());

    // 200 bytes cross frames in both directions.
    std::vector<std::uint8_t> table(200);
    for (int i = 0; i < 200; ++i) table[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(client->readRawParameter(2, data, 92, 0), 0);
    EXPECT_EQ(data, table);
    std::vector<std::uint8_t> reversed(table.rbegin(), table.rend());
    EXPECT_EQ(client->writeRawParameter(2, reversed, 92, 0), 0);
    EXPECT_EQ(client->readRawParameter(2, data, 92, 0), 0);
    EXPECT_EQ(data, reversed);
    EXPECT_EQ(client->writeRawParameter(0, {0x01, 0x2C}, 64, 0), 0);
    EXPECT_EQ(sim.control({{"cmd", "writes"}, {"port", 1}})["writes"][0]["data"], "012C");

    // The condition variable switches the distance sensor to its 4-byte layout.
    bool valid = false;
    ASSERT_TRUE(client->readProcessData(1, data, vendor, device, valid));
    EXPECT_EQ(data.size(), 2u);
    EXPECT_EQ(client->writeRawParameter(1, {0x01}, 80, 0), 0);
    EXPECT_TRUE(eventually([&] { return client->readProcessData(1, data, vendor, device, valid) && data.size() == 4; }));

    // The temperature sensor's status byte counts once a second.
    ASSERT_TRUE(client->readProcessData(0, data, vendor, device, valid));
    EXPECT_TRUE(valid);
    const auto first = data;
    EXPECT_TRUE(eventually([&] { return client->readProcessData(0, data, vendor, device, valid) && data != first; }));
}

TEST_F(ClientAgainstSim, AnIdleWorkerWakesOncePerCycle) {
    startOperating();
    ASSERT_TRUE(eventually([&] { return connected(0) && connected(1) && connected(2); }));
    const auto wakeups = lvtest::wakeupsDuring("IolClient", 2s);
    ASSERT_TRUE(wakeups);
    // A cycle takes 2 ms or a little more: about 1,000 wake-ups in 2 s. Sleeping for the pauses around
    // every transfer and waiting for each answer on its own made it about 3,500.
    EXPECT_LT(*wakeups, 1500) << "wake-ups in 2 s";
}

TEST_F(ClientAgainstSim, PortModesPinsAndOutputReachTheSimulator) {
    startOperating();
    ASSERT_TRUE(sim.waitFor([](const auto& s) { return s["ports"][3]["mode"] == 0x1C; }));
    ASSERT_TRUE(eventually([&] { return connected(2); }));

    // Process-data output: the valve follows the first output bit and echoes it as input.
    EXPECT_EQ(client->writeProcessData(2, {0x01}, true), 0);
    EXPECT_TRUE(sim.waitFor([](const auto& s) { return s["ports"][2]["processDataOut"] == "01"; }));
    // More bytes than the device's output holds cannot be written; a device without output takes none.
    EXPECT_NE(client->writeProcessData(2, {0x00, 0x01}, true), 0);
    EXPECT_NE(client->writeProcessData(2, std::vector<std::uint8_t>(33, 0), true), 0);
    EXPECT_NE(client->writeProcessData(0, {0x01}, true), 0);
    EXPECT_TRUE(sim.waitFor([](const auto& s) { return s["ports"][2]["processDataOut"] == "01"; }));

    // Port 4: pin 2 as output, pin 4 as digital output.
    EXPECT_EQ(client->setPortMode(3, 0x24), 0);
    EXPECT_TRUE(client->writePin2(3, true));
    EXPECT_TRUE(sim.port(4)["pin2Level"] == 1);
    EXPECT_TRUE(client->writePin4(3, true));
    EXPECT_TRUE(sim.waitFor([](const auto& s) { return s["ports"][3]["pin4Output"] == true; }));
    bool level = false;
    EXPECT_TRUE(eventually([&] { return client->readPin4(3, level) && level; }));

    // Pin 2 as input follows the level the simulator drives.
    EXPECT_EQ(client->setPortMode(3, 0x13), 0);
    EXPECT_FALSE(client->writePin2(3, true));
    sim.control({{"cmd", "setPin"}, {"port", 4}, {"pin", 2}, {"level", 1}});
    EXPECT_TRUE(eventually([&] { return client->readPin2(3, level) && level; }));
    EXPECT_FALSE(client->writePin4(3, true));  // pin 4 is an input now

    // Deactivated: no pins, and the simulator sees mode 0.
    EXPECT_EQ(client->setPortMode(3, 0x00), 0);
    EXPECT_FALSE(client->readPin2(3, level));
    EXPECT_FALSE(level);
    EXPECT_EQ(sim.port(4)["mode"], 0);
}

TEST_F(ClientAgainstSim, IsduToASilentDeviceFailsAfterTheTimeout) {
    startOperating();
    ASSERT_TRUE(eventually([&] { return connected(0); }));
    client->setReadTimeout(500);
    sim.control({{"cmd", "isdu"}, {"port", 1}, {"behaviour", "silent"}});
    std::vector<std::uint8_t> data{1, 2, 3};
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client->readRawParameter(0, data, 18, 0), IolClient::kNotAnswered);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 500ms);
    EXPECT_TRUE(data.empty());
    // The port is usable again once the device answers.
    sim.control({{"cmd", "isdu"}, {"port", 1}, {"behaviour", "normal"}});
    EXPECT_EQ(client->readRawParameter(0, data, 18, 0), 0);
    EXPECT_EQ(data, bytes("VS-T100"));
}

TEST_F(ClientAgainstSim, LateAnswerAfterTimeoutNeverReachesTheNextCaller) {
    startOperating();
    ASSERT_TRUE(eventually([&] { return connected(0); }));
    client->setReadTimeout(500);
    // The device answers 200 ms after the time-out, and the co-processor ignores the abort.
    sim.control({{"cmd", "isduDelay"}, {"port", 1}, {"ms", 700}, {"ignoreAbort", true}});
    std::vector<std::uint8_t> data;
    EXPECT_EQ(client->readRawParameter(0, data, 18, 0), IolClient::kNotAnswered);
    sim.control({{"cmd", "isduDelay"}, {"port", 1}, {"ms", 4}});
    EXPECT_EQ(client->readRawParameter(0, data, 19, 0), 0);
    EXPECT_EQ(data, bytes("VS-T100-01"));
}

TEST_F(ClientAgainstSim, StopEndsPendingRequestsWithAResultAndIsQuick) {
    startOperating();
    ASSERT_TRUE(eventually([&] { return connected(0); }));
    sim.control({{"cmd", "isdu"}, {"port", 1}, {"behaviour", "silent"}});
    auto pending = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> data;
        return client->readRawParameter(0, data, 18, 0);  // default time-out 5 s
    });
    std::this_thread::sleep_for(100ms);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->stop());
    // One pass of the cycle loop (200 ms) plus the reset pulse (200 ms), with room to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms);
    ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(pending.get(), IolClient::kNotAnswered);
    EXPECT_EQ(client->setPortMode(0, 0), IolClient::kNotAnswered);  // no worker: answered at once
}

TEST_F(ClientAgainstSim, StartGivesUpOnAMuteCoprocessorAndACancelEndsIt) {
    sim.control({{"cmd", "halt"}});
    client->setStartTimeout(600ms);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->start());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);

    std::atomic<bool> stopping{false};
    client->setStartTimeout(30s);
    client->setCancelCheck([&] { return stopping.load(); });
    auto started = std::async(std::launch::async, [&] { return client->start(); });
    std::this_thread::sleep_for(300ms);
    begin = std::chrono::steady_clock::now();
    stopping = true;
    ASSERT_EQ(started.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(started.get());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);

    // Once the chip answers again the same client starts.
    sim.control({{"cmd", "resume"}});
    stopping = false;
    EXPECT_TRUE(client->start());
}
