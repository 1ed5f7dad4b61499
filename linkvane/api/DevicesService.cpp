/*
 * Finds the DataGatherer of a master number and forwards the call to it, answering a missing
 * directory or gatherer with a false, empty, default or refused result. Calls on a port go through
 * gatherer(), while the interval methods look the master up by number alone. The limited add, the
 * removal and the interval methods share masterMutex, so that reading the master list and acting
 * on it are one step. getParameters joins two sources: the device's identity from the gatherer and
 * the parameter list from iodds.
 */
#include "linkvane/api/DevicesService.h"

#include "common/text/QuotedText.h"

#include <spdlog/spdlog.h>

namespace veltra::qevo {

namespace {
// Comparisons with this are strict: 499 ms counts as fast, 500 ms does not.
constexpr std::int64_t kFastIntervalMs = 500;
}

bool isPresentDevice(const DeviceRecord& record) {
    // All four are needed: a record with both ids set but an empty productName is not yet present.
    return record.vendorId != 0 && record.deviceId != 0 && !record.vendorName.empty() && !record.productName.empty();
}

// Either pointer may be null; calls that need it then come back false, empty or refused.
DevicesService::DevicesService(std::shared_ptr<MasterDirectory> masters, std::shared_ptr<IoddParameterSource> iodds)
    : masters(std::move(masters)), iodds(std::move(iodds)) {}

// Only the sign of the port is checked here; its upper bound is left to the gatherer. The
// shared_ptr keeps the gatherer alive during the caller's call even if the directory drops it
// meanwhile.
std::shared_ptr<DataGatherer> DevicesService::gatherer(std::int32_t master, std::int32_t port) {
    if (master < 0 || port < 0 || !masters) {
        return nullptr;
    }
    return masters->getMaster(master);
}

bool DevicesService::addEipMaster(std::int32_t masterType, const std::string& ipAddress) {
    return masters && masters->addMaster(masterType, ipAddress);
}

DevicesService::AddResult DevicesService::addEipMasterWithinLimit(std::int32_t masterType,
                                                                  const std::string& ipAddress, std::size_t limit) {
    if (!masters) {
        return AddResult::Refused;
    }
    // std::mutex is not recursive, so code under this lock must use masters directly and not call
    // another method here that locks.
    std::lock_guard lock(masterMutex);
    // With a limit of 4, four listed masters still let a fifth in, and five give LimitReached.
    if (masters->getMasterInfos().size() > limit) {
        return AddResult::LimitReached;
    }
    return masters->addMaster(masterType, ipAddress) ? AddResult::Added : AddResult::Refused;
}

// Takes no lock: the call may wait up to limit, and under masterMutex that would hold up adds,
// removals and interval calls.
std::string DevicesService::refuseUnservableMaster(const std::string& ipAddress, std::chrono::milliseconds limit) {
    return masters ? masters->refuseUnservableMaster(ipAddress, limit) : std::string{};
}

bool DevicesService::removeEipMaster(const std::string& ipAddress) {
    if (ipAddress.empty() || !masters) {
        return false;
    }
    std::lock_guard lock(masterMutex);
    for (const auto& info : masters->getMasterInfos()) {
        if (info.ipAddress == ipAddress) {
            // Masters numbered 0 or 1 are not removed even when the address matches, and the
            // search ends there.
            if (info.masterNumber <= 1) {
                return false;
            }
            return masters->removeMaster(info.masterNumber);
        }
    }
    return false;
}

std::vector<MasterInfo> DevicesService::getMasterInfos() {
    return masters ? masters->getMasterInfos() : std::vector<MasterInfo>{};
}

std::vector<DeviceRecord> DevicesService::getDevices() {
    return masters ? masters->getDevices() : std::vector<DeviceRecord>{};
}

// Callers must have checked masters for null and hold masterMutex. Masters are told apart by
// address, and those without one are not counted: with this master at 100 ms, a second at 200 and
// a third at 500, the result is 1.
std::size_t DevicesService::otherFastMasters(DataGatherer& master) {
    const std::string ownAddress = master.getMasterInfo().ipAddress;
    std::size_t count = 0;
    for (const auto& info : masters->getMasterInfos()) {
        if (!info.ipAddress.empty() && info.ipAddress != ownAddress && info.interval < kFastIntervalMs) {
            ++count;
        }
    }
    return count;
}

std::pair<std::int64_t, bool> DevicesService::getInterval(std::int32_t master) {
    auto found = masters ? masters->getMaster(master) : nullptr;
    if (!found) {
        return {0, false};
    }
    // Held over both reads, so a setInterval cannot slip in between the interval and the
    // restricted flag.
    std::lock_guard lock(masterMutex);
    return {found->getInterval(), otherFastMasters(*found) != 0};
}

bool DevicesService::setInterval(std::int32_t master, std::int64_t intervalMs) {
    auto found = masters ? masters->getMaster(master) : nullptr;
    if (!found) {
        return false;
    }
    std::lock_guard lock(masterMutex);
    // Slowing down is not restricted: with another master at 100 ms, 499 is refused here while 500
    // goes on to the gatherer.
    if (intervalMs < kFastIntervalMs && otherFastMasters(*found) != 0) {
        return false;
    }
    return found->setInterval(intervalMs);
}

ProcessDataSnapshot DevicesService::getProcessData(std::int32_t master, std::int32_t port) {
    auto found = gatherer(master, port);
    return found ? found->getProcessData(port) : ProcessDataSnapshot{};
}

bool DevicesService::setProcessData(std::int32_t master, std::int32_t port, const std::vector<std::uint8_t>& data,
                                    bool valid) {
    auto found = gatherer(master, port);
    return found && found->setProcessData(port, data, valid);
}

// Without a gatherer, value keeps its old content, so callers must test the result first; the same
// goes for readPin4 and getPortModes.
bool DevicesService::readPin2(std::int32_t master, std::int32_t port, bool& value) {
    auto found = gatherer(master, port);
    return found && found->readPin2(port, value);
}

bool DevicesService::writePin2(std::int32_t master, std::int32_t port, bool value) {
    auto found = gatherer(master, port);
    return found && found->writePin2(port, value);
}

bool DevicesService::readPin4(std::int32_t master, std::int32_t port, bool& value) {
    auto found = gatherer(master, port);
    return found && found->readPin4(port, value);
}

bool DevicesService::writePin4(std::int32_t master, std::int32_t port, bool value) {
    auto found = gatherer(master, port);
    return found && found->writePin4(port, value);
}

DataGatherer::PortModeChange DevicesService::setPortMode(std::int32_t master, std::int32_t port, std::uint8_t cqMode,
                                                        std::uint8_t iqMode) {
    auto found = gatherer(master, port);
    return found ? found->changePortMode(port, cqMode, iqMode) : DataGatherer::PortModeChange::Refused;
}

bool DevicesService::getPortModes(std::int32_t master, std::int32_t port, std::uint8_t& cqMode,
                                  std::uint8_t& iqMode) {
    auto found = gatherer(master, port);
    return found && found->getPortModes(port, cqMode, iqMode);
}

DeviceRecord DevicesService::getDevice(std::int32_t master, std::int32_t port) {
    auto found = gatherer(master, port);
    return found ? found->getDevice(port) : DeviceRecord{};
}

bool DevicesService::readRawParameter(std::int32_t master, std::int32_t port, std::int32_t index,
                                      std::int32_t subindex, std::vector<std::uint8_t>& data) {
    auto found = gatherer(master, port);
    if (!found) {
        return false;
    }
    data.clear();
    // Negative numbers become large unsigned ones, which the gatherer refuses.
    data = found->readRawParameter(port, static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(subindex));
    // An empty result is the only sign of failure from the gatherer, so a parameter of zero length
    // counts as not read.
    return !data.empty();
}

bool DevicesService::writeRawParameter(std::int32_t master, std::int32_t port, std::int32_t index,
                                       std::int32_t subindex, const std::vector<std::uint8_t>& data) {
    auto found = gatherer(master, port);
    return found &&
           found->writeRawParameter(port, data, static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(subindex));
}

std::vector<ParameterEntry> DevicesService::getParameters(std::int32_t master, std::int32_t port,
                                                          const std::string& accessRight) {
    std::vector<ParameterEntry> entries;
    auto found = gatherer(master, port);
    if (!found) {
        return entries;
    }
    DeviceRecord record = found->getDevice(port);
    // The IODD is looked up by the device's identity, so without a present device there is nothing
    // to ask for.
    if (!isPresentDevice(record) || !record.ioddAvailable || !iodds) {
        return entries;
    }
    // The numbers are those of IoddParameter::accessRight; any other text, the empty one included,
    // gives 0 and lists all.
    std::uint32_t filter = accessRight == "ro" ? 1 : accessRight == "wo" ? 2 : accessRight == "rw" ? 3 : 0;
    auto parameters = iodds->listParameters(record.vendorId, record.deviceId, record.ioLinkRevision, filter);
    spdlog::debug("DevicesService::getParameters({}, {}, '{}') retrieved {} params", master, port,
                  text::forLog(accessRight),
                  parameters.size());
    for (const auto& parameter : parameters) {
        // The way back from number to text; a right outside 1 to 3, such as 0, is kept in the list
        // as "unknown".
        const char* right = parameter.accessRight == 2   ? "wo"
                            : parameter.accessRight == 3 ? "rw"
                            : parameter.accessRight == 1 ? "ro"
                                                         : "unknown";
        entries.push_back({parameter.name, parameter.index, parameter.subindex, right});
    }
    return entries;
}

}  // namespace veltra::qevo
