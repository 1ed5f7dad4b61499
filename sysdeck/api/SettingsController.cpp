#include "sysdeck/api/SettingsController.h"

#include "sysdeck/api/InfoEndpoints.h"
#include "sysdeck/api/NetworkEndpoints.h"
#include "sysdeck/api/OsDetection.h"
#include "sysdeck/api/SystemEndpoints.h"
#include "sysdeck/api/TimeEndpoints.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <unistd.h>

namespace veltra::qevo {

void endProcessForMissingBackend(const char* message) {
    spdlog::critical("{}", message);
    spdlog::default_logger()->flush();
    std::fflush(nullptr);
    // Not exit(): the other threads are still running, and static objects
    // must not be destroyed under them.
    ::_exit(1);
}

std::shared_ptr<SettingsController> SettingsController::createForThisSystem() {
    std::shared_ptr<ISettingsService> settings = createSettingsService();
    if (!settings) {
        endProcessForMissingBackend("No matching implementation for used OS!");
    }
    return std::make_shared<SettingsController>(std::move(settings));
}

SettingsController::SettingsController(std::shared_ptr<ISettingsService> settings) : settings_(std::move(settings)) {}

void SettingsController::addEndpoints(http::Router& router) {
    // The endpoint families (identification, time, network, power, licences)
    // add their routes here in table order.
    addIdentificationEndpoints(router, settings_);
    addTimeEndpoints(router, settings_);
    addNetworkEndpoints(router, settings_);
    addPowerEndpoints(router, settings_);
    addDiscoveryEndpoints(router);
    addLicenseEndpoints(router, settings_);
}

}  // namespace veltra::qevo
