/*
 * Declares the port endpoints together with the conversions between mode bytes and API enums. The
 * conversions are static and need no controller, while the configuration handlers depend on the
 * DevicesService.
 */
#pragma once

#include "linkvane/api/ApiController.h"
#include "linkvane/api/DevicesService.h"
#include "linkvane/api/Dtos.h"

#include <memory>

namespace veltra::qevo {

class PortService {};

// The configuration of one port: its C/Q and I/Q mode bytes as PortMode and IQConfiguration.
class PortController : public ApiController {
public:
    PortController() : portService(std::make_shared<PortService>()) {}
    // Must be called before port configuration is served: the pointer starts out null and those
    // handlers use it without a check.
    void setDevicesService(std::shared_ptr<DevicesService> service) { devicesService = std::move(service); }
    void addEndpoints(http::Router& router) override;

    http::Response getPortConfiguration(std::int32_t master, std::int32_t port);
    http::Response postPortConfiguration(std::int32_t master, std::int32_t port, const PortConfigurationDto& body);
    http::Response getPortDataStorage(std::int32_t master, std::int32_t port);

    // The two directions are not exact inverses: several bytes share one enum value, so converting
    // a byte and back may change it.
    static PortMode portModeOf(std::uint8_t cqMode);
    static IQConfiguration iqConfigurationOf(std::uint8_t iqMode);
    static std::uint8_t cqModeOf(PortMode mode);
    static std::uint8_t iqModeOf(IQConfiguration configuration);

private:
    std::shared_ptr<PortService> portService;
    std::shared_ptr<DevicesService> devicesService;
};

}  // namespace veltra::qevo
