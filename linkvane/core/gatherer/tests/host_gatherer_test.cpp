// HostGatherer without a running loop: product information, and what the
// operations answer before the loop has started.

#include "linkvane/core/config/Configuration.h"
#include "linkvane/core/gatherer/HostGatherer.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

using namespace veltra::qevo;

namespace {

// A new fixture object is built for each test, so the temporary directory and the configuration
// that SetUp resets onto it are not shared between tests.
class HostGathererIdle : public ::testing::Test {
protected:
    void SetUp() override { Configuration::resetInstance(dir.path()); }

    // Points the configuration at a product information file with `content`.
    void productInfo(const std::string& content) {
        const auto path = dir.path() / "product-info.json";
        std::ofstream(path) << content;
        // Both streams are temporaries, so each file is closed and complete at the end of its own
        // statement. That has to happen before load() reads config.json.
        std::ofstream(dir.path() / "config.json") << nlohmann::json{{"productInfo", path.string()}}.dump();
        Configuration::getInstance().load();
    }

    // No client is passed and start() is not called, so a test using this helper sees the gatherer
    // as construction left it.
    std::shared_ptr<HostGatherer> make() {
        return std::make_shared<HostGatherer>(1, std::make_shared<dp::event_bus>(), dir.path().string());
    }

    veltra::testing::TempDir dir;
};

}  // namespace

TEST_F(HostGathererIdle, ProductInformationIsTakenUpToTheFirstBadKey) {
    // The members are strings up to "version", which is a number. The four values before it are
    // kept, the firmware revision stays at its default, and the failure shows up as a log line
    // instead of an exception.
    productInfo(R"({"vendorName":"V","productName":"P","productId":"ID","hardwareRevision":"HW","version":3})");
    // The capture exists before make(), so a message logged during construction is caught as well
    // as one from getMasterInfo().
    veltra::testing::LogCapture log;
    const MasterInfo info = make()->getMasterInfo();
    EXPECT_EQ(info.vendorName, "V");
    EXPECT_EQ(info.productName, "P");
    EXPECT_EQ(info.productId, "ID");
    EXPECT_EQ(info.hardwareRevision, "HW");
    EXPECT_EQ(info.firmwareRevision, defaultMasterInfo.firmwareRevision);
    EXPECT_TRUE(log.contains("[error] Can't read product-info.json"));
    EXPECT_FALSE(info.connected);
    EXPECT_EQ(info.interval, Configuration::getInstance().getMqttInterval());
    EXPECT_EQ(info.numberOfPorts, 4);
}

TEST_F(HostGathererIdle, OperationsBeforeTheLoopRunsAnswerEmptyOrFalse) {
    auto gatherer = make();
    EXPECT_FALSE(gatherer->isConnected());
    EXPECT_TRUE(gatherer->getDevices().empty());
    // An unknown device is answered as one with port number 0, which cannot be mistaken for a real
    // port because those count from 1.
    EXPECT_EQ(gatherer->getDevice(1).portNumber, 0);
    const ProcessDataSnapshot snapshot = gatherer->getProcessData(5);
    EXPECT_FALSE(snapshot.hasData);
    // Even without data the output has its full 32 bytes, all zero, and this holds for port 5 too,
    // which lies beyond the four ports.
    EXPECT_EQ(snapshot.output, std::vector<std::uint8_t>(32, 0));
    std::uint8_t cq = 0, iq = 0;
    EXPECT_FALSE(gatherer->getPortModes(1, cq, iq));
    EXPECT_FALSE(gatherer->setPortMode(1, 12, 0x10));
    EXPECT_FALSE(gatherer->setProcessData(1, {1}, true));
    EXPECT_TRUE(gatherer->readRawParameter(1, 16, 0).empty());
    EXPECT_FALSE(gatherer->writeRawParameter(1, {1}, 64, 0));
    EXPECT_FALSE(gatherer->setInterval(100));
    EXPECT_EQ(gatherer->getInterval(), 0);
}

namespace {
// A co-processor client whose port reads throw the first few times they are called.
class ThrowingClient : public IolClient {
public:
    // Answering true lets the gatherer's loop run without any hardware behind it.
    bool start() override { return true; }
    bool stop() override { return true; }
    std::uint8_t setPortMode(int, IolPortMode) override { return 0; }
    bool readProcessData(int, std::vector<std::uint8_t>&, std::uint16_t&, std::uint32_t&, bool&) override {
        // The counter is raised before it is compared, so calls 1 to 3 throw and call 4 is the
        // first to return false.
        if (++reads <= 3) throw std::runtime_error("port read blew up");
        return false;
    }
    // Atomic because the loop's thread counts while the test's thread polls.
    std::atomic<int> reads{0};
};
}  // namespace

TEST_F(HostGathererIdle, AnExceptionInACycleIsLoggedAndTheLoopGoesOn) {
    auto client = std::make_shared<ThrowingClient>();
    auto gatherer = std::make_shared<HostGatherer>(1, std::make_shared<dp::event_bus>(), dir.path().string(), client,
                                                   false);
    veltra::testing::LogCapture log;
    gatherer->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ten reads can be reached only if the loop outlived the three that throw. The deadline turns
    // a dead loop into a failed expectation after 10 s instead of a test that hangs.
    while (client->reads < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(client->reads.load(), 10);
    EXPECT_TRUE(gatherer->isConnected());
    gatherer->join();
    EXPECT_TRUE(log.contains("[error] HostGatherer::run() - Exception in cycle: port read blew up"));
}

namespace {
// A co-processor client whose port configuration takes `pause` and answers
// "busy" (3) to every call for which `busy` says so; it counts overlapping calls.
class BusyPortClient : public IolClient {
public:
    explicit BusyPortClient(std::function<bool(int call)> busy,
                            std::function<std::chrono::milliseconds(int call)> pause =
                                [](int) { return std::chrono::milliseconds(5); })
        : busy(std::move(busy)), pause(std::move(pause)) {}
    std::uint8_t setPortMode(int, IolPortMode) override {
        // Calls are numbered from 0, and this number is what `pause` and `busy` receive.
        const int call = calls++;
        const int overlapping = ++inFlight;
        int seen = mostInFlight.load();
        // Raises the recorded maximum without a lock. A failed exchange reloads `seen`, so the
        // loop ends once this call has stored its count or another has stored one at least as
        // high.
        while (overlapping > seen && !mostInFlight.compare_exchange_weak(seen, overlapping)) {
        }
        // The call sleeps while it is counted as in flight, which gives a second, unserialised
        // call time to show up as an overlap of 2.
        std::this_thread::sleep_for(pause(call));
        --inFlight;
        return busy(call) ? 3 : 0;
    }
    std::function<bool(int)> busy;
    std::function<std::chrono::milliseconds(int)> pause;
    std::atomic<int> calls{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> mostInFlight{0};
};
}  // namespace

TEST_F(HostGathererIdle, ConcurrentPortModeChangesTakeTurnsAndABusyPortIsAskedAgain) {
    // Calls 0, 2, 4 and so on are busy and the odd ones succeed. If a change keeps its turn while
    // it asks again, it meets exactly one busy answer and then one success.
    auto client = std::make_shared<BusyPortClient>([](int call) { return call % 2 == 0; });
    HostGatherer gatherer(1, std::make_shared<dp::event_bus>(), dir.path().string(), client, true);
    std::atomic<int> refused{0};
    std::vector<std::thread> requests;
    for (int i = 0; i < 8; ++i) {
        // The loop variable is captured by value, since it moves on while the thread runs. Threads
        // 0 and 4 both address port 1, with modes 3 and 4, so requests for the same port compete
        // as well.
        requests.emplace_back([&, i] {
            if (!gatherer.setPortMode(i % 4 + 1, i < 4 ? 3 : 4, 0x10)) ++refused;
        });
    }
    for (auto& request : requests) request.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(client->mostInFlight.load(), 1);
    // 8 changes with 2 calls each.
    EXPECT_EQ(client->calls.load(), 16);
}

TEST_F(HostGathererIdle, APortBusyForTheWholeBoundEndsBusyWithinTheBound) {
    auto client = std::make_shared<BusyPortClient>([](int) { return true; });
    // 500 ms is the shortest write timeout the client accepts; smaller values are raised to it.
    client->setWriteTimeout(500);
    HostGatherer gatherer(1, std::make_shared<dp::event_bus>(), dir.path().string(), client, true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gatherer.changePortMode(2, 4, 0x20), DataGatherer::PortModeChange::Busy);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower limit shows that the port was asked repeatedly instead of being given up at the
    // first busy answer, the upper one that the retries stop.
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    std::uint8_t cq = 0, iq = 0;
    ASSERT_TRUE(gatherer.getPortModes(2, cq, iq));
    EXPECT_EQ(cq, 12);  // unchanged
}

TEST_F(HostGathererIdle, ChangesQueuedLongerThanOneBoundAreServedWhileTheQueueMoves) {
    // The port is not busy here, just slow: with 150 ms a call, the last of the eight changes
    // waits about 7 * 150 = 1050 ms for its turn.
    auto client = std::make_shared<BusyPortClient>([](int) { return false; },
                                                   [](int) { return std::chrono::milliseconds(150); });
    client->setWriteTimeout(500);
    HostGatherer gatherer(1, std::make_shared<dp::event_bus>(), dir.path().string(), client, true);
    std::atomic<int> set{0};
    std::vector<std::thread> requests;
    for (int i = 0; i < 8; ++i) {
        requests.emplace_back([&, i] {
            if (gatherer.changePortMode(i % 4 + 1, 3, 0x10) == DataGatherer::PortModeChange::Set) ++set;
        });
    }
    for (auto& request : requests) request.join();
    // About 1.2 s in all, more than twice the bound, but the turn never stood still for 500 ms.
    EXPECT_EQ(set.load(), 8);
    EXPECT_EQ(client->mostInFlight.load(), 1);
}

TEST_F(HostGathererIdle, AChangeBehindOneThatDoesNotMoveOnEndsBusyAfterTheBound) {
    auto client = std::make_shared<BusyPortClient>([](int) { return false; }, [](int call) {
        // The first call alone takes 1500 ms, three times the bound set below.
        return std::chrono::milliseconds(call == 0 ? 1500 : 5);
    });
    client->setWriteTimeout(500);
    HostGatherer gatherer(1, std::make_shared<dp::event_bus>(), dir.path().string(), client, true);
    // The first change still succeeds, so the bound does not cut short a call that is under way.
    // Waiting for its call to be counted makes sure that the second change really queues behind
    // it.
    std::thread first([&] { EXPECT_TRUE(gatherer.setPortMode(1, 3, 0x10)); });
    while (client->calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gatherer.changePortMode(2, 4, 0x20), DataGatherer::PortModeChange::Busy);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(450));
    // Staying below 1400 ms shows that the second change gave up by itself and did not wait for
    // the first to finish.
    EXPECT_LT(took, std::chrono::milliseconds(1400));
    first.join();
    // The change that ended busy did not reach the client at all.
    EXPECT_EQ(client->calls.load(), 1);
}
