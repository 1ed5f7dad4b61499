// The shared gatherer cycle with a scripted master: what identification may
// and may not overwrite in a device's record.

#include "linkvane/core/events/Events.h"
#include "linkvane/core/gatherer/GathererCycle.h"
#include "linkvane/core/tests/EventRecorder.h"
#include "common/testing/Eventually.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace veltra::qevo;
using namespace std::chrono_literals;

namespace {

class ConditionDescription : public DeviceDescription {
public:
    Decoded decodeProcessData(const std::vector<std::uint8_t>&, std::uint8_t condition) const override {
        return {nlohmann::json::object(), {{"layout", condition}}};
    }
    ConditionInfo conditionInfo() const override { return {80, 0, true}; }
};

class OneDescription : public NoDeviceDescriptions {
public:
    std::shared_ptr<const DeviceDescription> find(std::uint16_t, std::uint32_t, std::uint8_t) override {
        return std::make_shared<ConditionDescription>();
    }
};

// One port with a device whose condition reads answer 0; a read can be held
// after it has its value, as a slow transfer would be.
class ScriptedPort : public PortAccess {
public:
    bool readPort(std::size_t, PortData& port) override {
        port.input = {1, 2};
        port.vendorId = 7;
        port.deviceId = 9;
        port.valid = true;
        return true;
    }
    std::optional<std::vector<std::uint8_t>> readIdentificationParameter(std::size_t, std::uint16_t index,
                                                                       std::uint8_t) override {
        if (index == 0) return std::vector<std::uint8_t>{0x11};
        return std::vector<std::uint8_t>{'x'};
    }
    std::vector<std::uint8_t> readConditionParameter(std::size_t, std::uint16_t, std::uint8_t) override {
        std::unique_lock lock(mutex);
        const int number = ++conditionReads;
        changed.notify_all();
        if (number == heldRead) changed.wait(lock, [&] { return released; });
        return {0};
    }

    std::mutex mutex;
    std::condition_variable changed;
    int heldRead = 0;  // the read (counted from 1) that waits for `released`
    bool released = false;
    int conditionReads = 0;
};

}  // namespace

TEST(GathererCycle, AConditionWrittenWhileIdentificationReadsIsKept) {
    auto bus = std::make_shared<dp::event_bus>();
    lvtest::EventRecorder events(*bus);
    ScriptedPort port;
    GathererCycle cycle(CycleSettings{"master1", 1, 1, 1, kHostCycleTexts}, bus, std::make_shared<OneDescription>(),
                        port);
    // The first condition read comes with the connection; the second, with the identification
    // that follows the description's arrival, is held after it has its value.
    port.heldRead = 2;
    cycle.begin(1);
    struct Release {  // a failed assertion must not leave the worker (and the test's end) waiting
        ScriptedPort& port;
        ~Release() {
            {
                std::lock_guard lock(port.mutex);
                port.released = true;
            }
            port.changed.notify_all();
        }
    } releaseAtEnd{port};
    const auto cycleUntil = [&](auto condition) {
        return veltra::testing::eventually([&] {
            cycle.run(1, true);
            return condition();
        }, 10s, 5ms);
    };
    ASSERT_TRUE(cycleUntil([&] { return events.connected(1); }));
    ASSERT_TRUE(cycleUntil([&] {
        std::lock_guard lock(port.mutex);
        return port.conditionReads == 2;
    }));
    EXPECT_TRUE(cycle.record(0).conditionRead);
    // A parameter write changes the condition meanwhile.
    EXPECT_TRUE(cycle.changeCondition(0, [](DeviceRecord& r) {
        r.condition = 5;
        return true;
    }));
    {
        std::lock_guard lock(port.mutex);
        port.released = true;
    }
    port.changed.notify_all();
    ASSERT_TRUE(cycleUntil([&] { return events.ioddArrived(1); }));
    EXPECT_EQ(cycle.record(0).condition, 5);
    EXPECT_EQ(cycle.record(0).productName, "x");
    cycle.end();
}
