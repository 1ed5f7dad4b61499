/*
 * Declares the controller for the gateway's identity and capabilities, which keeps no data itself
 * and asks its GatewayService anew on every request.
 */
#pragma once

#include "linkvane/api/ApiController.h"
#include "linkvane/api/GatewayService.h"

#include <memory>
#include <string>

namespace veltra::qevo {

class GatewayController : public ApiController {
public:
    explicit GatewayController(std::string identityFile);
    void addEndpoints(http::Router& router) override;

    http::Response getIdentification();
    http::Response getCapabilities();

private:
    std::shared_ptr<GatewayService> gatewayService;
};

}  // namespace veltra::qevo
