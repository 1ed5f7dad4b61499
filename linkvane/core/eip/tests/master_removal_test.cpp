// Removing an EtherNet/IP master must not hold up the device manager while the
// master's thread winds down (an unreachable master waits out its session time-out).
#include "linkvane/core/gatherer/DeviceManager.h"
#include "linkvane/core/gatherer/tests/TestGatherer.h"
#include "common/testing/Eventually.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

using namespace veltra::qevo;
using namespace std::chrono_literals;

namespace {

// Takes `stopTime` to end after the stop request, and writes its master file while stopping.
class SlowStoppingGatherer : public lvtest::TestGatherer {
public:
    SlowStoppingGatherer(std::uint32_t number, std::shared_ptr<dp::event_bus> bus, std::string dir, std::string ip)
        : TestGatherer(number, std::move(bus), std::move(dir), std::move(ip)) {}
    std::chrono::milliseconds stopTime{800};
    std::atomic<bool> stopping{false};  // the stop was requested: whoever removes it now waits for the thread

protected:
    void run() override {
        while (!stopRequested) {
            std::this_thread::sleep_for(1ms);
        }
        stopping = true;
        std::this_thread::sleep_for(stopTime);
        std::ofstream(getConfigPath()) << R"({"typeId": 2})";
    }
};

// Waits until the removal of `gatherer` has asked it to stop and waits for its thread.
bool removalIsWaitingFor(const std::shared_ptr<DataGatherer>& gatherer) {
    const auto slow = std::dynamic_pointer_cast<SlowStoppingGatherer>(gatherer);
    return slow && veltra::testing::eventually([&] { return slow->stopping.load(); }, 10s, 1ms);
}

}  // namespace

TEST(MasterRemoval, JoinsOutsideTheLockAndKeepsTheNumberUntilDone) {
    veltra::testing::TempDir dir;
    auto factory = std::make_shared<FunctionGathererFactory>(
        [](std::shared_ptr<dp::event_bus> bus, const std::string& configDir) -> std::shared_ptr<DataGatherer> {
            return std::make_shared<lvtest::TestGatherer>(1, std::move(bus), configDir);
        },
        [](std::uint32_t number, std::shared_ptr<dp::event_bus> bus, const std::string& configDir,
           const std::string& ip) -> std::shared_ptr<DataGatherer> {
            return std::make_shared<SlowStoppingGatherer>(number, std::move(bus), configDir, ip);
        });
    DeviceManager manager(std::make_shared<dp::event_bus>(), dir.path().string(), factory);
    manager.initialStart();
    const auto eip = static_cast<std::int32_t>(MasterType::EIP);
    ASSERT_TRUE(manager.addMaster(eip, "10.0.0.2"));
    const auto removed = manager.getMaster(2);

    auto removal = std::async(std::launch::async, [&] { return manager.removeMaster(2); });
    ASSERT_TRUE(removalIsWaitingFor(removed));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(manager.getMasterInfos().size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms) << "the listing waited for the join";
    // A master added meanwhile must not get the number (and file) still being wound down.
    ASSERT_TRUE(manager.addMaster(eip, "10.0.0.3"));
    EXPECT_EQ(manager.getMasterInfos().back().masterNumber, 3);

    EXPECT_TRUE(removal.get());
    EXPECT_FALSE(std::filesystem::exists(dir / "master2.json"));  // deleted after the thread wrote it last
    manager.stopMasters();
}

namespace {

std::shared_ptr<GathererFactory> slowFactory() {
    return std::make_shared<FunctionGathererFactory>(
        nullptr, [](std::uint32_t number, std::shared_ptr<dp::event_bus> bus, const std::string& configDir,
                    const std::string& ip) -> std::shared_ptr<DataGatherer> {
            return std::make_shared<SlowStoppingGatherer>(number, std::move(bus), configDir, ip);
        });
}

}  // namespace

TEST(MasterRemoval, TheAddressStaysTakenAndShutdownWaitsUntilTheOldGathererHasEnded) {
    veltra::testing::TempDir dir;
    DeviceManager manager(std::make_shared<dp::event_bus>(), dir.path().string(), slowFactory());
    manager.initialStart();
    const auto eip = static_cast<std::int32_t>(MasterType::EIP);
    ASSERT_TRUE(manager.addMaster(eip, "10.0.0.2"));
    const auto old = manager.getMaster(2);
    ASSERT_TRUE(old);

    auto removal = std::async(std::launch::async, [&] { return manager.removeMaster(2); });
    ASSERT_TRUE(removalIsWaitingFor(old));
    // Two gatherers must never talk to one master at once.
    EXPECT_FALSE(manager.addMaster(eip, "10.0.0.2"));
    // Shutdown returns only once the master being removed has stopped as well.
    manager.stopMasters();
    EXPECT_FALSE(old->isRunning());
    EXPECT_TRUE(removal.get());
    EXPECT_TRUE(manager.addMaster(eip, "10.0.0.2"));
    manager.stopMasters();
}

TEST(MasterRemoval, TheMastersSelectorFilesGoWithIt) {
    veltra::testing::TempDir dir;
    DeviceManager manager(std::make_shared<dp::event_bus>(), dir.path().string(), slowFactory());
    manager.initialStart();
    ASSERT_TRUE(manager.addMaster(static_cast<std::int32_t>(MasterType::EIP), "10.0.0.2"));
    for (const char* name : {"master2port0.dsconf", "master2port7.dsconf", "master20port0.dsconf", "master2port0.js"}) {
        std::ofstream(dir / name) << "x";
    }
    ASSERT_TRUE(manager.removeMaster(2));
    // The next master 2 must not inherit them; other masters' files and other kinds stay.
    EXPECT_FALSE(std::filesystem::exists(dir / "master2port0.dsconf"));
    EXPECT_FALSE(std::filesystem::exists(dir / "master2port7.dsconf"));
    EXPECT_TRUE(std::filesystem::exists(dir / "master20port0.dsconf"));
    EXPECT_TRUE(std::filesystem::exists(dir / "master2port0.js"));
}
