#pragma once

#include "linkvane/api/ApiController.h"
#include "linkvane/api/DevicesService.h"
#include "linkvane/api/Dtos.h"

#include <memory>
#include <mutex>

namespace veltra::qevo {

class MqttService {};

// The publishing interval of a master: master 1's is the configuration's
// mqttInterval, every other master keeps its own.
class MqttController : public ApiController {
public:
    MqttController() : mqttService(std::make_shared<MqttService>()) {}
    void setDevicesService(std::shared_ptr<DevicesService> service) { devicesService = std::move(service); }
    void addEndpoints(http::Router& router) override;

    http::Response getDataRate(const http::Request& request);
    http::Response postDataRate(const http::Request& request, const MqttDataRateDto& body);

    // The "masterNumber" query: 1 when absent; empty unless the value is a
    // whole signed 32-bit decimal number.
    static std::optional<std::int32_t> masterNumberOf(const http::Request& request);

private:
    std::shared_ptr<MqttService> mqttService;
    std::shared_ptr<DevicesService> devicesService;
    std::mutex configurationMutex;  // one interval change of master 1 at a time, with its save
};

}  // namespace veltra::qevo
