#pragma once

#include "linkvane/core/gatherer/DeviceDescriptions.h"
#include "linkvane/core/eip/EipCodec.h"
#include "common/eip/EipConstants.h"
#include "linkvane/core/eip/EipSession.h"
#include "linkvane/core/eip/IoConnection.h"
#include "linkvane/core/gatherer/DataGatherer.h"
#include "linkvane/core/gatherer/GathererCycle.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltra::qevo {

// Where and how patiently the gatherer talks to its master. The defaults are
// the protocol's; tests use free ports and shorter waits.
struct EipEndpoints {
    std::uint16_t tcpPort = eip::kExplicitTcpPort;
    std::uint16_t udpPort = eip::kImplicitUdpPort;  // 0: any free port, announced in the Forward Open
    std::chrono::milliseconds sessionTimeout{5000};
    std::chrono::milliseconds retryDelay{5000};
};

// The gatherer of an external IO-Link master reached over EtherNet/IP: one
// session for explicit requests (identity, ISDU, ping), one class-1 I/O
// connection for the port data, and the per-port cycle that fires the device
// events. Ports are numbered 0..numberOfPorts-1.
class EipDataGatherer : public DataGatherer, private PortAccess {
public:
    EipDataGatherer(int number, std::shared_ptr<dp::event_bus> eventBus, std::string configurationDirectory,
                    std::string ipAddress, EipEndpoints endpoints = {},
                    std::shared_ptr<DeviceDescriptions> descriptions = nullptr);
    ~EipDataGatherer() override;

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

    // The retrying ISDU read of the device identification.
    std::vector<std::uint8_t> internalReadRawParameter(std::int32_t port, std::uint32_t index, std::uint32_t subindex);

    bool saveConfig();
    bool loadConfig();
    bool unsupported() const override { return foundUnsupported; }
    std::string unsupportedReason() const override;
    bool turnsOutUnsupported(std::chrono::milliseconds limit) override;

protected:
    void run() override;

private:
    static constexpr std::size_t kMaxPorts = 8;
    enum class Attempt { Reconnect, End };

    Attempt attempt();
    void mainLoop();
    void handleConnection(std::shared_ptr<eip::ConnectionManager> manager);
    void stopHandleConnection();
    void pingConnection();
    void onReceiveData(std::uint32_t runIdleHeader, std::uint16_t sequence, const eip::Bytes& data);
    void onSendData(eip::Bytes& data);
    void onConnectionClosed();
    bool waitOrStop(std::chrono::milliseconds delay);

    // The ports as the shared cycle reads them: from the copy of the input assembly
    // taken at the start of the cycle.
    bool readPort(std::size_t index, PortData& port) override;
    std::optional<std::vector<std::uint8_t>> readIdentificationParameter(std::size_t index, std::uint16_t isduIndex,
                                                                       std::uint8_t subindex) override;
    std::vector<std::uint8_t> readConditionParameter(std::size_t index, std::uint16_t isduIndex,
                                                     std::uint8_t subindex) override;
    bool refreshConditionAfterWrite(DeviceRecord& record, std::int32_t port, const std::vector<std::uint8_t>& data,
                                    std::uint32_t index, std::uint32_t subindex);

    bool portValid(std::int32_t port) const;
    // One explicit request under the session lock; nothing when there is no session.
    std::optional<eip::MessageReply> explicitRequest(const eip::Bytes& request);

    const EipEndpoints endpoints;
    const std::shared_ptr<DeviceDescriptions> descriptions;

    std::atomic<bool> connected{false};
    std::atomic<bool> reconnecting{false};
    std::atomic<bool> foundUnsupported{false};
    // How the first identity check of this run ended; guarded by identityMutex.
    enum class FirstLook { Pending, Served, Unsupported, NoAnswer };
    void concludeFirstLook(FirstLook outcome, std::string reason = {});
    mutable std::mutex identityMutex;
    std::condition_variable firstLookDone;
    FirstLook firstLook = FirstLook::Pending;
    std::string unsupportedText;
    std::atomic<std::uint64_t> numberOfPorts{0};
    std::shared_ptr<eip::EipSession> session;
    std::string ipAddress;
    MasterInfo masterInfo;
    std::atomic<std::int64_t> interval{500};
    eip::Bytes inputAssembly;
    eip::Bytes cycleInput;  // the gatherer thread's copy for one cycle
    eip::Bytes outputAssembly;
    std::mutex masterInfoMutex;
    std::mutex inputMutex;
    std::mutex outputMutex;
    std::mutex sessionMutex;
    std::thread connectionThread;
    std::atomic<bool> stopConnectionThread{false};
    std::weak_ptr<eip::ConnectionManager> connectionManager;  // of the running connection thread
    GathererCycle cycle;
};

}  // namespace veltra::qevo
