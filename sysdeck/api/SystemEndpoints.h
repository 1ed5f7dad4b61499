#pragma once

// Two endpoint families of the settings controller: power (reboot, shutdown,
// status) and identification (who the device is, its host name).

#include "common/http/Router.h"
#include "sysdeck/settings/ISettingsService.h"

#include <memory>

namespace veltra::qevo {

void addPowerEndpoints(http::Router& router, std::shared_ptr<ISettingsService> settings);
void addIdentificationEndpoints(http::Router& router, std::shared_ptr<ISettingsService> settings);

}  // namespace veltra::qevo
