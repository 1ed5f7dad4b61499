/*
 * Answers two read-only requests about the gateway: who it is and what it supports. Both copy
 * values from GatewayService into a DTO and return it as JSON with status 200; identification is
 * refused with 301 when its file can't be opened.
 */
#include "linkvane/api/GatewayController.h"

#include "linkvane/api/Dtos.h"
#include "linkvane/api/ErrorTable.h"
#include "linkvane/api/Paths.h"

namespace veltra::qevo {

GatewayController::GatewayController(std::string identityFile)
    : gatewayService(std::make_shared<GatewayService>(std::move(identityFile))) {}

void GatewayController::addEndpoints(http::Router& router) {
    router.add("GET", paths::kGatewayIdentification, "getIdentification",
               [this](http::Request&) { return getIdentification(); });
    router.add("GET", paths::kGatewayCapabilities, "getCapabilities",
               [this](http::Request&) { return getCapabilities(); });
}

http::Response GatewayController::getIdentification() {
    // Asked first because getIdentification doesn't report a missing file; it would just give
    // empty strings.
    if (!gatewayService->isIdentificationAvailable()) {
        return createErrorResponse(301);
    }
    GatewayIdentification id = gatewayService->getIdentification();
    GatewayIdDto dto;
    // Assigning a string makes the field non-null even when it is empty, so a key missing from the
    // file shows up as "" in the answer instead of being left out.
    dto.macAddress = id.macAddress;
    dto.serialNumber = id.serialNumber;
    dto.productId = id.productId;
    dto.vendorName = id.vendorName;
    dto.productName = id.productName;
    dto.hardwareRevision = id.hardwareRevision;
    dto.firmwareRevision = id.firmwareRevision;
    dto.productInstanceUri = id.productInstanceUri;
    return http::Response::json(200, http::toJson(dto));
}

http::Response GatewayController::getCapabilities() {
    GatewayCapabilitiesDto dto;
    dto.ioddSupported = gatewayService->isIoddSupported();
    dto.mqttSupported = gatewayService->isMqttSupported();
    return http::Response::json(200, http::toJson(dto));
}

}  // namespace veltra::qevo
