// Removing an EtherNet/IP master must not hold up the device manager while the
// master's thread winds down (an unreachable master waits out its session time-out).
#include "linkvane/core/gatherer/DeviceManager.h"
#include "linkvane/core/gatherer/tests/TestGatherer.h"
#include "linkvane/core/tests/LogCapture.h"

#include <gtest/gtest.h>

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

protected:
    void run() override {
        while (!stopRequested) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(stopTime);
        std::ofstream(getConfigPath()) << R"({"typeId": 2})";
    }
};

}  // namespace

TEST(MasterRemoval, JoinsOutsideTheLockAndKeepsTheNumberUntilDone) {
    lvtest::TempDir dir;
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

    auto removal = std::async(std::launch::async, [&] { return manager.removeMaster(2); });
    std::this_thread::sleep_for(100ms);  // the removal is now waiting for the thread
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
