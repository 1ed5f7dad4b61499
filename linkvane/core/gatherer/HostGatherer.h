#pragma once

// The gatherer of the gateway's own four-port IO-Link master. Its thread drives
// the co-processor through an IolClient, reads every port once per data-rate
// interval (the configured MQTT interval), decodes the bytes with the device's
// IODD and fires the gatherer events; REST threads act on the ports through the
// DataGatherer operations. Ports are 1..4 outside, 0..3 towards the client.

#include "linkvane/core/gatherer/DataGatherer.h"
#include "linkvane/core/gatherer/GathererCycle.h"
#include "linkvane/core/masterlink/IolClient.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace Iodd {
class IoddStore;
}  // namespace Iodd

namespace veltra::qevo {

class HostGatherer : public DataGatherer, private PortAccess {
public:
    HostGatherer(std::uint32_t id, std::shared_ptr<dp::event_bus> eventBus, std::string configDir);
    HostGatherer(std::uint32_t id, std::shared_ptr<dp::event_bus> eventBus, std::string configDir,
                 std::shared_ptr<IolClient> client, bool connected);
    ~HostGatherer() override;

    bool isConnected() override;
    MasterInfo getMasterInfo() override;
    bool setInterval(std::int64_t intervalMs) override;
    std::int64_t getInterval() override;
    std::vector<DeviceRecord> getDevices() override;
    DeviceRecord getDevice(std::int32_t port) override;
    ProcessDataSnapshot getProcessData(std::int32_t port) override;
    bool setProcessData(std::int32_t port, const std::vector<std::uint8_t>& data, bool valid) override;
    bool readPin2(std::int32_t port, bool& value) override;
    bool writePin2(std::int32_t port, bool value) override;
    bool readPin4(std::int32_t port, bool& value) override;
    bool writePin4(std::int32_t port, bool value) override;
    bool setPortMode(std::int32_t port, std::uint8_t cqMode, std::uint8_t iqMode) override;
    PortModeChange changePortMode(std::int32_t port, std::uint8_t cqMode, std::uint8_t iqMode) override;
    bool getPortModes(std::int32_t port, std::uint8_t& cqMode, std::uint8_t& iqMode) override;
    std::vector<std::uint8_t> readRawParameter(std::int32_t port, std::uint32_t index, std::uint32_t subindex) override;
    bool writeRawParameter(std::int32_t port, const std::vector<std::uint8_t>& data, std::uint32_t index,
                           std::uint32_t subindex) override;

    // The IODD store to look devices up in; the process-wide one when not set.
    // Set before the thread starts.
    void useIoddStore(Iodd::IoddStore* store);

    // The shortest data-rate interval the loop runs at, whatever is configured.
    static constexpr std::int64_t kMinimumIntervalMs = 10;

protected:
    void run() override;

private:
    using Clock = std::chrono::steady_clock;

    // The thread body without its last-resort catch.
    void acquire();
    // The port modes of the master file, given to the co-processor.
    void applyPortModes();
    bool readPort(std::size_t index, PortData& port) override;
    std::optional<std::vector<std::uint8_t>> readIdentificationParameter(std::size_t index, std::uint16_t isduIndex,
                                                                       std::uint8_t subindex) override;
    std::vector<std::uint8_t> readConditionParameter(std::size_t index, std::uint16_t isduIndex,
                                                     std::uint8_t subindex) override;
    bool refreshConditionAfterWrite(DeviceRecord& r, int i, const std::vector<std::uint8_t>& data,
                                    std::uint16_t index, std::uint16_t subindex);
    bool loadConfig();
    bool saveConfig();
    void loadProductInfo();
    bool portUsable(std::int32_t port) const;

    std::atomic<bool> connected{false};
    std::shared_ptr<IolClient> client;
    MasterInfo masterInfo;
    GathererCycle cycle;
    std::array<std::uint8_t, 4> cqModes{12, 12, 12, 12};
    std::array<std::uint8_t, 4> iqModes{0x10, 0x10, 0x10, 0x10};
    std::mutex modeMutex;
    // One mode change at a time on this master: the co-processor answers a
    // configuration request for a port that is still busy with "busy", and a
    // confirmation goes to every caller waiting on that port. Taken before modeMutex.
    // (A mutex and a condition rather than std::timed_mutex, whose timed wait
    // ThreadSanitizer does not follow.)
    class Turn {
    public:
        // Waits while the turn passes from one change to the next; false when it
        // stayed with the same holder for `stall` (the master stopped moving).
        bool take(std::chrono::milliseconds stall);
        void take();
        void give();

    private:
        std::mutex mutex;
        std::condition_variable free;
        bool taken = false;
        std::uint64_t handovers = 0;
    };
    // Holds a taken turn until it goes out of scope.
    struct TurnHeld {
        Turn& turn;
        ~TurnHeld() { turn.give(); }
    };
    Turn modeChangeTurn;

    // Set while the loop resets the ports at its end: those waits must not be cut short.
    std::atomic<bool> finishing{false};
};

}  // namespace veltra::qevo
