#pragma once

#include "common/http/Router.h"

namespace apiserver {

// A group of endpoints. The server's set-up adds each controller's endpoints
// to the router in a fixed order; a controller adds its own in table order.
class ApiController {
public:
    virtual ~ApiController() = default;
    virtual void addEndpoints(http::Router& router) = 0;
};

}  // namespace apiserver
