#pragma once

#include "common/bus/EventBus.h"
#include "linkvane/core/events/Runnable.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltra::qevo {

// What is known of the device on one port. A default record means "no device".
struct DeviceRecord {
    std::int32_t masterNumber = 0;
    std::int32_t portNumber = 0;
    std::uint16_t vendorId = 0;
    std::uint32_t deviceId = 0;
    bool ioddAvailable = false;
    std::string ioLinkRevision;
    std::string vendorName;        // ISDU 16
    std::string productName;       // ISDU 18
    bool conditionRead = false;
    std::uint8_t condition = 0;
    std::uint16_t conditionIndex = 0;
    std::uint16_t conditionSubindex = 0;
    std::string vendorText;        // ISDU 17
    std::string productId;         // ISDU 19
    std::string productText;       // ISDU 20
    std::string serialNumber;      // ISDU 21
    std::string hardwareRevision;  // ISDU 22
    std::string firmwareRevision;  // ISDU 23
    std::string applicationSpecificTag;  // ISDU 24
    std::string locationTag;       // ISDU 26
    std::string functionTag;       // ISDU 25
    std::string productUri;        // ISDU 27
};

// What is known of one master.
struct MasterInfo {
    std::int32_t masterNumber = 0;
    std::int32_t numberOfPorts = 0;
    std::string ipAddress;
    std::string vendorId;
    std::string vendorName;
    std::string productId;
    std::string productName;
    std::string serialNumber;
    std::string hardwareRevision;
    std::string firmwareRevision;
    bool connected = false;
    std::int64_t interval = 500;
};

// The on-board master starts from this; its product information file overrides the identity.
extern const MasterInfo defaultMasterInfo;

// A gatherer's per-port working block, written only by the gatherer thread.
struct PortData {
    std::int32_t portIndex = 0;
    std::int64_t timestamp = 0;
    std::uint16_t vendorId = 0;
    std::uint32_t deviceId = 0;
    std::uint8_t revisionId = 0xFF;
    std::vector<std::uint8_t> input;
    bool ioddAvailable = false;
    bool valid = false;
    // The device is there, but this read's input came from a failed exchange
    // with the master: nothing of this cycle is published for the port.
    bool fromFailedExchange = false;
    nlohmann::json values;
    nlohmann::json units;
};

// The last process data of one port as the REST API sees it.
struct ProcessDataSnapshot {
    std::int64_t timestamp = 0;
    bool valid = false;
    bool conditionKnown = false;
    bool hasData = false;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output = std::vector<std::uint8_t>(32, 0);
    nlohmann::json values;
    nlohmann::json units;
};

// One IO-Link master: a thread that acquires its port data and fires the
// gatherer events, plus the operations the REST API drives. Ports are numbered
// as in the events (1..4 on the on-board master, 0..n-1 on EtherNet/IP masters);
// each implementation checks the range itself.
class DataGatherer : public Runnable {
public:
    // How a port-mode change ended. Busy: the change ahead of it, or another
    // request on the port, held on for the whole bound, so this one was never
    // carried out; NotAnswered: the master did not confirm within the bound.
    enum class PortModeChange { Set, Refused, Busy, NotAnswered };

    DataGatherer(std::uint32_t number, std::shared_ptr<dp::event_bus> eventBus, std::string configDir);
    ~DataGatherer() override = default;

    virtual bool isConnected() = 0;
    virtual MasterInfo getMasterInfo() = 0;
    virtual bool setInterval(std::int64_t intervalMs) = 0;
    virtual std::int64_t getInterval() = 0;
    virtual std::vector<DeviceRecord> getDevices() = 0;
    virtual DeviceRecord getDevice(std::int32_t port) = 0;
    virtual ProcessDataSnapshot getProcessData(std::int32_t port) = 0;
    virtual bool setProcessData(std::int32_t port, const std::vector<std::uint8_t>& data, bool valid) = 0;
    virtual bool readPin2(std::int32_t port, bool& value) = 0;
    virtual bool writePin2(std::int32_t port, bool value) = 0;
    virtual bool readPin4(std::int32_t port, bool& value) = 0;
    virtual bool writePin4(std::int32_t port, bool value) = 0;
    virtual bool setPortMode(std::int32_t port, std::uint8_t cqMode, std::uint8_t iqMode) = 0;
    // setPortMode, telling why a change did not happen.
    virtual PortModeChange changePortMode(std::int32_t port, std::uint8_t cqMode, std::uint8_t iqMode) {
        return setPortMode(port, cqMode, iqMode) ? PortModeChange::Set : PortModeChange::Refused;
    }
    virtual bool getPortModes(std::int32_t port, std::uint8_t& cqMode, std::uint8_t& iqMode) = 0;
    // index and subindex are taken wide so that out-of-range values from the
    // REST API (index > 65535, subindex > 255) are refused, never truncated.
    virtual std::vector<std::uint8_t> readRawParameter(std::int32_t port, std::uint32_t index,
                                                       std::uint32_t subindex) = 0;
    virtual bool writeRawParameter(std::int32_t port, const std::vector<std::uint8_t>& data, std::uint32_t index,
                                   std::uint32_t subindex) = 0;

    // True once the gatherer found its master to be one it cannot serve and ended
    // for good; the DeviceManager then forgets the master.
    virtual bool unsupported() const { return false; }
    // Why the master cannot be served, once unsupported() holds.
    virtual std::string unsupportedReason() const { return {}; }
    // Waits at most `limit` for the first look at a new master to end: true
    // when it found a master it cannot serve. A master that does not answer
    // in time is given the benefit of the doubt.
    virtual bool turnsOutUnsupported(std::chrono::milliseconds) { return false; }

    std::uint32_t getNumber() const { return number; }
    const std::string& getName() const { return name; }
    const std::string& getConfigPath() const { return configPath; }

protected:
    const std::uint32_t number;
    const std::string name;
    std::shared_ptr<dp::event_bus> eventBus;
    const std::string configDir;
    const std::string configPath;
};

}  // namespace veltra::qevo
