#include "services/skeleton/HttpService.h"

#include "services/skeleton/Log.h"
#include "services/skeleton/Process.h"

namespace skeleton {

namespace {

http::ServerOptions optionsFor(const std::string& host, int port) {
    http::ServerOptions options;
    options.host = host;
    options.port = port;
    return options;
}

}  // namespace

// The options are built from the members, not the parameter, because host has already been moved
// into host_; host_ and port_ must therefore stay declared before server_.
HttpService::HttpService(std::string host, int port, std::shared_ptr<const http::Router> router)
    : host_(std::move(host)), port_(port), server_(optionsFor(host_, port_), std::move(router)) {
    log::routeLibraryLogs();  // the layer's own warnings in this program's format and level
}

HttpService::~HttpService() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void HttpService::start(std::function<void()> onListening) {
    // Written as the task starts, before the socket is known to be open; written
    // first so that a "listen failed" always follows it.
    log::info("server started listening on: {}:{}", host_, port_);
    thread_ = std::thread([this, onListening = std::move(onListening)] {
        if (!server_.bind()) {
            log::with({log::err(server_.bindError())}).fatal("listen failed");
        }
        if (onListening) onListening();
        {
            std::lock_guard lock(mutex_);
            listening_ = true;
        }
        server_.run();
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    });
}

bool HttpService::shutdown(std::chrono::nanoseconds limit) {
    server_.stop();
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) return true;
    // A thread cannot be joined with a time limit, so the wait is on ended_. On false the thread
    // is still running and still joinable.
    if (!changed_.wait_for(lock, limit, [&] { return ended_; })) return false;
    lock.unlock();
    thread_.join();
    return true;
}

int HttpService::boundPort() const {
    std::lock_guard lock(mutex_);
    return listening_ ? server_.port() : 0;
}

void serveUntilCancelled(const Context& context, HttpService& server, std::function<void()> onListening,
                         std::chrono::nanoseconds limit) {
    server.start(std::move(onListening));
    context.wait();
    log::info("stopping server");
    if (!server.shutdown(limit)) {
        log::fatal("server shutdown failed");
    }
    log::info("server exited properly");
}

}  // namespace skeleton
