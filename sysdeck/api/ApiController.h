#pragma once

#include "common/http/Router.h"

namespace veltra::qevo {

// A group of endpoints. ApiServer::setup adds each controller's endpoints to
// the router in a fixed order; a controller adds its own in table order.
class ApiController {
public:
    virtual ~ApiController() = default;
    virtual void addEndpoints(http::Router& router) = 0;
};

// Logs `message` at critical level and ends the process with status 1 at once
// (a server thread has no way back to main). Used when no back-end fits.
[[noreturn]] void endProcessForMissingBackend(const char* message);

}  // namespace veltra::qevo
