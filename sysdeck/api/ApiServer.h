#pragma once

#include "common/apiserver/ServerThreads.h"
#include "sysdeck/api/ApiController.h"
#include "common/http/Router.h"
#include "common/http/Server.h"
#include "sysdeck/firmware/IFirmwareService.h"
#include "sysdeck/settings/ISettingsService.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltra::qevo {


struct ApiAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8011;  // 0: any free port
};

// The REST API of sysdeck: an API thread that builds the controllers and
// serves, and a stop watcher that stops the server once join asks for it.
class ApiServer {
public:
    struct Dependencies {
        // Null: the back-end chosen for this operating system (the process
        // ends when there is none). Tests give their own.
        std::shared_ptr<ISettingsService> settings;
        std::shared_ptr<IFirmwareService> firmware;
        // Added to the router after every controller (tests use it).
        std::function<void(http::Router&)> extraEndpoints;
    };

    explicit ApiServer(ApiAddress address, Dependencies dependencies = {});

    // Starts the stop watcher, then the API thread; false (and nothing
    // started) while either still runs.
    bool start() { return threads.start(); }
    // Sets the stop flag, waits for both threads, clears the flag; true.
    bool join() { return threads.join(); }

    // The port served on once the server listens; empty when the address could
    // not be bound, the server has ended or `timeout` passed first.
    std::optional<std::uint16_t> waitUntilListening(std::chrono::milliseconds timeout) {
        return threads.waitUntilListening(timeout);
    }
    // The address could not be bound (or set-up failed); the API thread has ended.
    bool failed() { return threads.failed(); }

private:
    std::shared_ptr<http::Server> setup();

    ApiAddress address;
    Dependencies dependencies;
    std::vector<std::shared_ptr<ApiController>> controllers;
    std::shared_ptr<http::Router> router;
    apiserver::ServerThreads threads;  // last: its destructor joins before the members above go
};

}  // namespace veltra::qevo
