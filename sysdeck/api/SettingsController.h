#pragma once

#include "sysdeck/api/ApiController.h"
#include "sysdeck/settings/ISettingsService.h"

#include <memory>

namespace veltra::qevo {

// The REST face of the system settings. Endpoint families register
// themselves in addEndpoints in table order; their bodies call the back-end
// without a lock (it serialises what it must itself).
class SettingsController : public ApiController {
public:
    // The back-end of this operating system; ends the process when there is none.
    static std::shared_ptr<SettingsController> createForThisSystem();
    explicit SettingsController(std::shared_ptr<ISettingsService> settings);

    void addEndpoints(http::Router& router) override;

    ISettingsService& settings() { return *settings_; }

private:
    std::shared_ptr<ISettingsService> settings_;
};

}  // namespace veltra::qevo
