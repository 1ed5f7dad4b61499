#pragma once

// The HTTP server of a service program with its graceful shutdown.
//
//   skeleton::HttpService server(config.Server.Host, config.Server.Port, router.build());
//   skeleton::serveUntilCancelled(context, server);   // the whole standard run, below
//
// or step by step, for programs with more to stop:
//
//   server.start(onListening);      // "server started listening on: host:port"
//   context.wait();
//   skeleton::log::info("stopping server");
//   if (!server.shutdown(60s)) skeleton::log::fatal("server Shutdown Failed");

#include "common/http/Router.h"
#include "common/http/Server.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace skeleton {

class Context;

class HttpService {
public:
    HttpService(std::string host, int port, std::shared_ptr<const http::Router> router);
    // Stops the server and waits for it.
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Listens and serves on a task of its own; logs "server started listening on: %s:%d"
    // right away. A failure to listen is fatal ("listen failed", status 1).
    // `onListening` runs on that task once the socket is open, before the first
    // request is served (a program keeps its settings then: DefaultConfigFile).
    void start(std::function<void()> onListening = {});
    // Stops accepting, closes idle connections and waits for requests in progress,
    // at most `limit`. False when they did not finish in time.
    bool shutdown(std::chrono::nanoseconds limit);

    // The port listened on once listening (useful with port 0), else 0.
    int boundPort() const;

private:
    std::string host_;
    int port_;
    http::Server server_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool listening_ = false;
    bool ended_ = false;
};

// Starts the server (with `onListening`, see start()), waits for the context, logs
// "stopping server", shuts down within `limit` (fatal "server shutdown failed" when
// it cannot) and logs "server exited properly".
void serveUntilCancelled(const Context& context, HttpService& server, std::function<void()> onListening = {},
                         std::chrono::nanoseconds limit = std::chrono::seconds(5));

}  // namespace skeleton
