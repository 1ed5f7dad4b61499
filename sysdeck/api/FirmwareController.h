#pragma once

#include "sysdeck/api/ApiController.h"
#include "sysdeck/api/IFirmwareService.h"

#include <memory>

namespace veltra::qevo {

// The REST face of firmware update; its endpoints register in addEndpoints.
class FirmwareController : public ApiController {
public:
    // The firmware back-end of this image; ends the process when there is none.
    static std::shared_ptr<FirmwareController> createForThisSystem();
    explicit FirmwareController(std::shared_ptr<IFirmwareService> firmware);

    void addEndpoints(http::Router& router) override;

    IFirmwareService& firmware() { return *firmware_; }

private:
    std::shared_ptr<IFirmwareService> firmware_;
};

}  // namespace veltra::qevo
