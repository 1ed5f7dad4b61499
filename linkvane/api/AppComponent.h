#pragma once

#include "common/http/Router.h"
#include "common/http/Server.h"
#include "linkvane/api/QevoResponseInterceptor.h"

#include <cstdint>
#include <memory>
#include <string>

namespace veltra::qevo {

struct ApiAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8013;  // 0: any free port
};

// The parts the HTTP server is built from: the router the controllers fill,
// the role check, and the server (listening socket and connection threads)
// over both.
class AppComponent {
public:
    explicit AppComponent(ApiAddress address);

    const ApiAddress& address() const { return address_; }
    http::Router& router() { return *router_; }
    // The server over the router as it is now; the router must be complete.
    std::shared_ptr<http::Server> makeServer() const;

private:
    ApiAddress address_;
    std::shared_ptr<http::Router> router_;
    std::shared_ptr<QevoResponseInterceptor> interceptor_;
};

}  // namespace veltra::qevo
