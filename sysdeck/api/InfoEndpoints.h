#pragma once

// Two endpoint families of the settings controller that only read: what the
// device offers (APIs, documents, port capabilities; constants of the program)
// and the licence texts of its components.

#include "common/http/Router.h"
#include "sysdeck/settings/ISettingsService.h"

#include <memory>

namespace veltra::qevo {

// The user documentation online: a constant of the program.
inline constexpr const char* kDocumentationUrl = "https://docs.veltra.example/qevo";

void addDiscoveryEndpoints(http::Router& router);
void addLicenseEndpoints(http::Router& router, std::shared_ptr<ISettingsService> settings);

}  // namespace veltra::qevo
