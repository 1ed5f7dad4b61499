#include "linkvane/api/AppComponent.h"

namespace veltra::qevo {

namespace {
// IODD files are the largest bodies the API takes; a few megabytes at most.
constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
}  // namespace

AppComponent::AppComponent(ApiAddress address)
    : address_(std::move(address)),
      router_(std::make_shared<http::Router>()),
      interceptor_(std::make_shared<QevoResponseInterceptor>()) {}

std::shared_ptr<http::Server> AppComponent::makeServer() const {
    http::ServerOptions options;
    options.host = address_.host;
    options.port = address_.port;
    options.maxBodyBytes = kMaxBodyBytes;
    auto interceptor = interceptor_;
    return std::make_shared<http::Server>(
        options, router_, [interceptor](const http::Request& request) { return interceptor->intercept(request); });
}

}  // namespace veltra::qevo
