#pragma once

#include "linkvane/api/MasterDirectory.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace veltra::qevo {

struct ParameterEntry {
    std::string parameterName;
    std::int32_t index = 0;
    std::int32_t subIndex = 0;
    std::string accessRight;  // "ro", "wo", "rw" or "unknown"
};

// A parameter of a device's IODD: name, ISDU index and subindex, access right
// (1 ro, 2 wo, 3 rw).
struct IoddParameter {
    std::string name;
    std::uint16_t index = 0;
    std::uint16_t subindex = 0;
    std::uint32_t accessRight = 0;
};

// The parameters of the IODD of a device identity, filtered by access right
// (0 all); empty when the store has no usable IODD for it.
class IoddParameterSource {
public:
    virtual ~IoddParameterSource() = default;
    virtual std::vector<IoddParameter> listParameters(std::uint16_t vendorId, std::uint32_t deviceId,
                                                      const std::string& ioLinkRevision, std::uint32_t filter) = 0;
};

// The one door from the endpoints to the masters: finds the gatherer of a
// master number and forwards, refusing negative master and port numbers,
// and keeps the rule that at most one addressed master publishes faster
// than every 500 ms.
class DevicesService {
public:
    DevicesService(std::shared_ptr<MasterDirectory> masters, std::shared_ptr<IoddParameterSource> iodds);
    virtual ~DevicesService() = default;

    virtual bool addEipMaster(std::int32_t masterType, const std::string& ipAddress);
    // addEipMaster unless more than `limit` masters (the on-board one
    // included) are listed already; counting and adding are one step, so two
    // connects at once cannot both pass the limit.
    enum class AddResult { Added, LimitReached, Refused };
    virtual AddResult addEipMasterWithinLimit(std::int32_t masterType, const std::string& ipAddress,
                                              std::size_t limit);
    virtual bool removeEipMaster(const std::string& ipAddress);
    // After a successful add: why that master cannot be served (it is gone
    // again then), or nothing; waits at most `limit` for its first answer.
    virtual std::string refuseUnservableMaster(const std::string& ipAddress, std::chrono::milliseconds limit);
    virtual std::vector<MasterInfo> getMasterInfos();
    // {interval in ms, restricted}; {0, false} for a master that does not exist.
    virtual std::pair<std::int64_t, bool> getInterval(std::int32_t master);
    virtual bool setInterval(std::int32_t master, std::int64_t intervalMs);
    virtual std::vector<DeviceRecord> getDevices();
    virtual ProcessDataSnapshot getProcessData(std::int32_t master, std::int32_t port);
    virtual bool setProcessData(std::int32_t master, std::int32_t port, const std::vector<std::uint8_t>& data,
                                bool valid);
    virtual bool readPin2(std::int32_t master, std::int32_t port, bool& value);
    virtual bool writePin2(std::int32_t master, std::int32_t port, bool value);
    virtual bool readPin4(std::int32_t master, std::int32_t port, bool& value);
    virtual bool writePin4(std::int32_t master, std::int32_t port, bool value);
    virtual DataGatherer::PortModeChange setPortMode(std::int32_t master, std::int32_t port, std::uint8_t cqMode,
                                                     std::uint8_t iqMode);
    virtual bool getPortModes(std::int32_t master, std::int32_t port, std::uint8_t& cqMode, std::uint8_t& iqMode);
    virtual DeviceRecord getDevice(std::int32_t master, std::int32_t port);
    virtual bool readRawParameter(std::int32_t master, std::int32_t port, std::int32_t index, std::int32_t subindex,
                                  std::vector<std::uint8_t>& data);
    virtual bool writeRawParameter(std::int32_t master, std::int32_t port, std::int32_t index, std::int32_t subindex,
                                   const std::vector<std::uint8_t>& data);
    virtual std::vector<ParameterEntry> getParameters(std::int32_t master, std::int32_t port,
                                                      const std::string& accessRight);

private:
    std::shared_ptr<DataGatherer> gatherer(std::int32_t master, std::int32_t port);
    std::size_t otherFastMasters(DataGatherer& master);

    std::shared_ptr<MasterDirectory> masters;
    std::shared_ptr<IoddParameterSource> iodds;
    // Reading all intervals and setting one must be one step, or two masters
    // asking at once could both pass the 500 ms rule; the same holds for
    // counting the masters and adding one.
    std::mutex masterMutex;
};

// A present device: the identity is known and the device told its names.
bool isPresentDevice(const DeviceRecord& record);

}  // namespace veltra::qevo
