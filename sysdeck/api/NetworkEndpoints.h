#pragma once

#include "common/http/Router.h"
#include "sysdeck/settings/ISettingsService.h"

#include <memory>

namespace veltra::qevo {

// The network settings endpoints: two reads, the write of pending settings
// and the store request that makes them take effect. They only translate
// between the REST words and the back-end's records; addresses and interface
// names are judged by the back-end.
void addNetworkEndpoints(http::Router& router, std::shared_ptr<ISettingsService> settings);

}  // namespace veltra::qevo
