#pragma once

#include "common/http/HttpTypes.h"

#include <optional>

// The role check every request of the data provider passes before routing:
// "X-ROLE" must be exactly ADMIN or EXPERT; only a plain GET of the gateway
// identification is served without it. A refused request never reaches its
// endpoint, so it has no effect.
class QevoResponseInterceptor {
public:
    virtual ~QevoResponseInterceptor() = default;
    // Empty when the request may pass, else the refusal to send.
    std::optional<http::Response> intercept(const http::Request& request) const;
};
