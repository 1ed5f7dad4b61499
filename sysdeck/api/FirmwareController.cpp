#include "sysdeck/api/FirmwareController.h"

#include "sysdeck/api/OsDetection.h"

namespace veltra::qevo {

std::shared_ptr<FirmwareController> FirmwareController::createForThisSystem() {
    std::shared_ptr<IFirmwareService> firmware = createFirmwareService();
    if (!firmware) {
        endProcessForMissingBackend("No matching implementation for FirmwareUpdate found (rauc or mender)");
    }
    return std::make_shared<FirmwareController>(std::move(firmware));
}

FirmwareController::FirmwareController(std::shared_ptr<IFirmwareService> firmware) : firmware_(std::move(firmware)) {}

void FirmwareController::addEndpoints(http::Router&) {
    // The firmware endpoints add their routes here in table order.
}

}  // namespace veltra::qevo
