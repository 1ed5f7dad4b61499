#pragma once

#include "common/http/Router.h"

namespace veltra::qevo {

// A group of endpoints. ApiServer::setup builds the controllers and adds
// their endpoints to the router in a fixed order; each controller adds its
// own in its declaration order.
class ApiController {
public:
    virtual ~ApiController() = default;
    virtual void addEndpoints(http::Router& router) = 0;
};

}  // namespace veltra::qevo
