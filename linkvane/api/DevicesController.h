/*
 * Declares the controller that maps HTTP routes to DevicesService calls. addEndpoints connects the
 * routes to the public handlers, which take the alias, the request or the body as arguments and
 * return a complete response, so they can also be called without a router. The handlers keep no
 * state between requests; the service pointer is the only member, and they use it without a null
 * check.
 */
#pragma once

#include "linkvane/api/ApiController.h"
#include "linkvane/api/DevicesService.h"

#include <memory>

namespace veltra::qevo {

// Masters, the devices on their ports, process data and parameters.
class DevicesController : public ApiController {
public:
    void setDevicesService(std::shared_ptr<DevicesService> service) { devicesService = std::move(service); }
    void addEndpoints(http::Router& router) override;

    http::Response getMasters();
    http::Response getDevices();
    http::Response getDevicesIdentification(const std::string& deviceAlias);
    http::Response getProcessDataValue(const std::string& deviceAlias, const http::Request& request);
    http::Response postProcessDataValue(const std::string& deviceAlias, const http::Request& request);
    http::Response getParameters(const std::string& deviceAlias, const http::Request& request);
    http::Response getParameterValue(const std::string& deviceAlias, std::int32_t index, std::int32_t subindex,
                                     const http::Request& request);
    http::Response postParameterValue(const char* endpoint, const std::string& deviceAlias, std::int32_t index,
                                      std::int32_t subindex, const std::string& body);

private:
    std::shared_ptr<DevicesService> devicesService;
};

}  // namespace veltra::qevo
