#pragma once

#include "common/http/Router.h"
#include "sysdeck/settings/ISettingsService.h"

#include <memory>

namespace veltra::qevo {

// The wall clock (read, set while NTP is off) and the time configuration
// (time zone, NTP on/off and its servers) on the selected back-end.
void addTimeEndpoints(http::Router& router, std::shared_ptr<ISettingsService> settings);

}  // namespace veltra::qevo
