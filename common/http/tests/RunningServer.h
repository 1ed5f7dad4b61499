#pragma once

// A server on a free loopback port with its loop on a thread of its own, for
// tests; stopped and joined when it goes.

#include "common/http/Server.h"

#include <sys/resource.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace httptest {

// Raises this process's descriptor limit to `wanted` if the hard limit allows.
inline bool haveDescriptors(rlim_t wanted) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
        return false;
    }
    if (files.rlim_cur >= wanted) {
        return true;
    }
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) {
        return false;
    }
    files.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

class RunningServer {
public:
    RunningServer(std::shared_ptr<http::Router> router, http::ServerOptions options, http::Interceptor interceptor = {})
        : server_(options, std::move(router), std::move(interceptor)) {
        bound_ = server_.bind();
        if (bound_) {
            loop_ = std::async(std::launch::async, [this] { server_.run(); });
        }
    }
    ~RunningServer() { stop(std::chrono::hours(1)); }
    int port() const { return server_.port(); }
    bool bound() const { return bound_; }
    http::Server& server() { return server_; }
    // True when the loop and every request under way ended within `limit`.
    bool stop(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        server_.stop();
        return !loop_.valid() || loop_.wait_for(limit) == std::future_status::ready;
    }
    std::size_t open() const { return http::detail::openConnections(server_); }
    // True once the server counts `count` open connections or fewer, within `limit`.
    bool openFallsTo(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (open() > count) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    http::Server server_;
    bool bound_ = false;
    std::future<void> loop_;
};

}  // namespace httptest
