#pragma once

#include "linkvane/core/gatherer/DataGatherer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltra::qevo {

// What the REST API needs of the device manager: the masters and their
// gatherers. The device manager is reached through this seam so the service
// layer can be tested on a fake set of masters.
class MasterDirectory {
public:
    virtual ~MasterDirectory() = default;
    virtual std::shared_ptr<DataGatherer> getMaster(std::int32_t masterNumber) = 0;
    virtual std::vector<MasterInfo> getMasterInfos() = 0;
    virtual std::vector<DeviceRecord> getDevices() = 0;
    virtual bool addMaster(std::int32_t masterType, const std::string& ipAddress) = 0;
    virtual bool removeMaster(std::int32_t masterNumber) = 0;
    // After addMaster: why the master just added at that address cannot be
    // served (it is then removed again), or nothing; waits at most `limit`.
    virtual std::string refuseUnservableMaster(const std::string&, std::chrono::milliseconds) { return {}; }
};

}  // namespace veltra::qevo
