#pragma once

// The gatherer of the gateway's own four-port IO-Link master. Its thread drives
// the co-processor through an IolClient, reads every port once per data-rate
// interval (the configured MQTT interval), decodes the bytes with the device's
// IODD and fires the gatherer events; REST threads act on the ports through the
// DataGatherer operations. Ports are 1..4 outside, 0..3 towards the client.

#include "linkvane/core/gatherer/DataGatherer.h"
#include "linkvane/core/masterlink/IolClient.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace Iodd {
class IoddStore;
struct Iodd_t;
}  // namespace Iodd

namespace veltra::qevo {

class HostGatherer : public DataGatherer {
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
    bool getPortModes(std::int32_t port, std::uint8_t& cqMode, std::uint8_t& iqMode) override;
    std::vector<std::uint8_t> readRawParameter(std::int32_t port, std::uint32_t index, std::uint32_t subindex) override;
    bool writeRawParameter(std::int32_t port, const std::vector<std::uint8_t>& data, std::uint32_t index,
                           std::uint32_t subindex) override;

    // The IODD store to look devices up in; the process-wide one when not set.
    // Set before the thread starts.
    void useIoddStore(Iodd::IoddStore* store) { ioddStore = store; }

    // The shortest data-rate interval the loop runs at, whatever is configured.
    static constexpr std::int64_t kMinimumIntervalMs = 10;

protected:
    void run() override;

private:
    using Clock = std::chrono::steady_clock;

    // The thread body without its last-resort catch.
    void acquire();
    void cycle(bool publish);
    void processPorts(bool publish);
    void fireConditionEvent(int i);
    void fireConnectivityEvents();
    void fireIoddEvents();
    void retryConditionReads();
    void readIdentification(int i, DeviceRecord& record);
    std::string readStringParameter(int i, std::uint16_t index, std::uint16_t subindex);
    void readCondition(int i, DeviceRecord& record);
    bool refreshConditionAfterWrite(int i, const std::vector<std::uint8_t>& data, std::uint16_t index,
                                    std::uint16_t subindex);
    // Identification and condition read for port i on a copy of its record, without the
    // records lock; the result is swapped in under the lock by `apply`.
    template <typename Apply>
    void identifyThen(int i, bool withIdentification, Apply apply);
    std::shared_ptr<const Iodd::Iodd_t> findIodd(int i) const;
    bool loadConfig();
    bool saveConfig();
    void loadProductInfo();
    bool portUsable(std::int32_t port) const;

    std::atomic<bool> connected{false};
    std::shared_ptr<IolClient> client;
    std::array<PortData, 4> ports;
    std::array<DeviceRecord, 4> devices;
    MasterInfo masterInfo;
    std::array<ProcessDataSnapshot, 4> snapshots;
    std::atomic<std::uint32_t> publishedConnected{0};
    std::uint32_t currentConnected = 0;
    std::uint32_t changedConnected = 0;
    std::atomic<std::uint32_t> publishedIodd{0};
    std::uint32_t currentIodd = 0;
    std::uint32_t changedIodd = 0;
    std::atomic<std::uint32_t> conditionPending{0};
    std::array<std::uint8_t, 4> cqModes{12, 12, 12, 12};
    std::array<std::uint8_t, 4> iqModes{0x10, 0x10, 0x10, 0x10};
    std::mutex recordsMutex;
    std::mutex snapshotMutex;
    std::mutex modeMutex;

    Iodd::IoddStore* ioddStore = nullptr;
    // Set while the loop resets the ports at its end: those waits must not be cut short.
    std::atomic<bool> finishing{false};
    // A condition read that failed is tried again, at most this often per port.
    std::array<Clock::time_point, 4> conditionRetryDue{};
};

}  // namespace veltra::qevo
