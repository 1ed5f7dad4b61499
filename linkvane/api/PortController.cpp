#include "linkvane/api/PortController.h"

#include "common/http/Binding.h"
#include "common/text/QuotedText.h"
#include "linkvane/api/ControllerSupport.h"
#include "linkvane/core/config/DeviceAlias.h"
#include "linkvane/api/ErrorTable.h"
#include "linkvane/api/Paths.h"

#include <spdlog/spdlog.h>

namespace veltra::qevo {

void PortController::addEndpoints(http::Router& router) {
    using http::bind::pathInt32;
    router.add("GET", paths::kPorts, "getPorts", [](http::Request& request) {
        pathInt32(request, "masterNumber");
        return createErrorResponse(103);
    });
    router.add("GET", paths::kPortConfiguration, "getPortConfiguration", [this](http::Request& request) {
        auto master = pathInt32(request, "masterNumber");
        return getPortConfiguration(master, pathInt32(request, "portNumber"));
    });
    router.add("POST", paths::kPortConfiguration, "postPortConfiguration", [this](http::Request& request) {
        auto master = pathInt32(request, "masterNumber");
        auto port = pathInt32(request, "portNumber");
        return postPortConfiguration(master, port, http::bind::bodyDto<PortConfigurationDto>(request, "portConfigDto"));
    }, http::kJsonBody);
    router.add("GET", paths::kPortDataStorage, "getPortDataStorage", [this](http::Request& request) {
        auto master = pathInt32(request, "masterNumber");
        return getPortDataStorage(master, pathInt32(request, "portNumber"));
    });
}

// Any byte other than 0, 3 and 4 reads as IOLINK_AUTOSTART, so 12 and, say, 7 look the same to a
// client. IOLINK_MANUAL is never returned.
PortMode PortController::portModeOf(std::uint8_t cqMode) {
    switch (cqMode) {
        case 0: return PortMode::DEACTIVATED;
        case 3: return PortMode::DIGITAL_INPUT;
        case 4: return PortMode::DIGITAL_OUTPUT;
        default: return PortMode::IOLINK_AUTOSTART;
    }
}

// Besides 0x10, which iqModeOf writes for DIGITAL_INPUT, any other byte except 0 and 0x20 also
// reads as DIGITAL_INPUT.
IQConfiguration PortController::iqConfigurationOf(std::uint8_t iqMode) {
    switch (iqMode) {
        case 0: return IQConfiguration::NOT_SUPPORTED;
        case 0x20: return IQConfiguration::DIGITAL_OUTPUT;
        default: return IQConfiguration::DIGITAL_INPUT;
    }
}

// Both IO-Link modes leave the switch and become 12. A port posted as IOLINK_MANUAL is therefore
// read back as IOLINK_AUTOSTART.
std::uint8_t PortController::cqModeOf(PortMode mode) {
    switch (mode) {
        case PortMode::DEACTIVATED: return 0;
        case PortMode::DIGITAL_INPUT: return 3;
        case PortMode::DIGITAL_OUTPUT: return 4;
        case PortMode::IOLINK_MANUAL:
        case PortMode::IOLINK_AUTOSTART: break;
    }
    return 12;
}

std::uint8_t PortController::iqModeOf(IQConfiguration configuration) {
    switch (configuration) {
        case IQConfiguration::NOT_SUPPORTED: return 0;
        case IQConfiguration::DIGITAL_OUTPUT: return 0x20;
        default: return 0x10;
    }
}

http::Response PortController::getPortConfiguration(std::int32_t master, std::int32_t port) {
    spdlog::info("PortController::getPortConfiguration masterNumber = {} portNumber = {}", master, port);
    std::uint8_t cqMode = 0;
    std::uint8_t iqMode = 0;
    if (!devicesService->getPortModes(master, port, cqMode, iqMode)) {
        return createErrorResponse(301);
    }
    PortConfigurationDto dto;
    dto.mode = portModeOf(cqMode);
    dto.iqConfiguration = iqConfigurationOf(iqMode);
    dto.deviceAlias = formatDeviceAlias(master, port);
    return jsonAnswer(dto);
}

http::Response PortController::postPortConfiguration(std::int32_t master, std::int32_t port,
                                                     const PortConfigurationDto& body) {
    spdlog::info("PortController::postPortConfiguration masterNumber = {} portNumber = {} data = '{}'", master, port,
                 text::forLog(http::toJsonWithNulls(body)));
    // Both fields are dereferenced below, so both must be present; there is no partial change that
    // keeps the other mode. The deviceAlias of the body is not used, as the path alone names the
    // port.
    if (!body.mode || !body.iqConfiguration) {
        return createErrorResponse(103);
    }
    using Change = DataGatherer::PortModeChange;
    std::uint8_t oldCq = 0;
    std::uint8_t oldIq = 0;
    // The old bytes must be read before setPortMode, since afterwards they could no longer be told
    // from the new ones. If the read fails, hadModes stays false and no zeros are written back as
    // if they were the old modes.
    bool hadModes = devicesService->getPortModes(master, port, oldCq, oldIq);
    switch (devicesService->setPortMode(master, port, cqModeOf(*body.mode), iqModeOf(*body.iqConfiguration))) {
        case Change::Set: break;
        // Nothing was changed: other changes kept the master busy, or it did not
        // confirm in time. A client may try again.
        case Change::Busy: return createErrorResponse(104);
        case Change::NotAnswered: return createErrorResponse(102);
        case Change::Refused:
            // The gatherer refuses for a mode the master did not confirm and for a
            // master file it could not save; in the second case the master already
            // runs the new mode. Putting the old one back keeps the port as the
            // stored configuration says.
            if (hadModes) {
                // The result of putting the old modes back does not change the answer: the client
                // gets error 101 either way, because its own change did not go through.
                devicesService->setPortMode(master, port, oldCq, oldIq);
            }
            return createErrorResponse(101);
    }
    return http::Response::noContent();
}

http::Response PortController::getPortDataStorage(std::int32_t master, std::int32_t port) {
    if (master <= 0) {
        return createErrorResponse(302);
    }
    // The cast lets one comparison refuse both ends: -1 becomes 4294967295, which is above 16,
    // just as 17 is. The values 0 to 16 pass.
    if (static_cast<std::uint32_t>(port) > 16) {
        return createErrorResponse(303);
    }
    return http::Response::withBody(200, R"({"header": {}, "content": ""})", "application/json");
}

}  // namespace veltra::qevo
