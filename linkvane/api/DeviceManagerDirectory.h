/*
 * Fits a DeviceManager to the MasterDirectory interface by forwarding to it, and answers a null
 * manager or a negative master number itself with null, false or an empty result.
 */
#pragma once

#include "linkvane/api/MasterDirectory.h"
#include "linkvane/core/gatherer/DeviceManager.h"

#include <memory>

namespace veltra::qevo {

// The masters of the process's DeviceManager.
class DeviceManagerDirectory : public MasterDirectory {
public:
    explicit DeviceManagerDirectory(std::shared_ptr<DeviceManager> deviceManager)
        : deviceManager(std::move(deviceManager)) {}

    std::shared_ptr<DataGatherer> getMaster(std::int32_t masterNumber) override {
        // The sign is tested before the cast, since -1 would turn into 4294967295 and be looked up
        // as a master number.
        return masterNumber < 0 || !deviceManager ? nullptr
                                                  : deviceManager->getMaster(static_cast<std::uint32_t>(masterNumber));
    }
    std::vector<MasterInfo> getMasterInfos() override {
        return deviceManager ? deviceManager->getMasterInfos() : std::vector<MasterInfo>{};
    }
    std::vector<DeviceRecord> getDevices() override {
        return deviceManager ? deviceManager->getAllDevices() : std::vector<DeviceRecord>{};
    }
    bool addMaster(std::int32_t masterType, const std::string& ipAddress) override {
        return deviceManager && deviceManager->addMaster(masterType, ipAddress);
    }
    // An empty string means there is no reason to refuse; with no manager, addMaster has already
    // answered false.
    std::string refuseUnservableMaster(const std::string& ipAddress, std::chrono::milliseconds limit) override {
        return deviceManager ? deviceManager->refuseUnservableMaster(ipAddress, limit) : std::string{};
    }
    bool removeMaster(std::int32_t masterNumber) override {
        return masterNumber >= 0 && deviceManager &&
               deviceManager->removeMaster(static_cast<std::uint32_t>(masterNumber));
    }

private:
    std::shared_ptr<DeviceManager> deviceManager;
};

}  // namespace veltra::qevo
