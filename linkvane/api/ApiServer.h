#pragma once

#include "common/apiserver/ServerThreads.h"
#include "linkvane/api/ApiController.h"
#include "common/http/Router.h"
#include "common/http/Server.h"
#include "linkvane/api/AppComponent.h"
#include "linkvane/api/DevicesService.h"
#include "linkvane/api/MasterDirectory.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Iodd {
class IoddStore;
}

namespace veltra::qevo {

class DataSelector;
class DeviceManager;
class ScriptingEngine;

// Where the gateway identification is read from, unless a test points it elsewhere.
inline constexpr const char* kDefaultIdentityFile = "/tmp/device.json";

// The REST API of linkvane: an API thread that builds the controllers and
// serves, and a stop watcher that stops the server once join asks for it.
class ApiServer {
public:
    struct Dependencies {
        std::shared_ptr<MasterDirectory> masters;
        std::shared_ptr<IoddParameterSource> ioddParameters;  // null: the parameters of `ioddStore`'s IODDs
        Iodd::IoddStore* ioddStore = nullptr;                 // null: the process-wide store
        std::shared_ptr<DataSelector> dataSelector;
        std::shared_ptr<ScriptingEngine> scriptingEngine;
        std::string identityFile = kDefaultIdentityFile;
        // Added to the router after every controller (tests use it).
        std::function<void(http::Router&)> extraEndpoints;
    };

    ApiServer(ApiAddress address, std::shared_ptr<DeviceManager> deviceManager,
              std::shared_ptr<DataSelector> dataSelector, std::shared_ptr<ScriptingEngine> scriptingEngine);
    ApiServer(ApiAddress address, Dependencies dependencies);
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Starts the stop watcher, then the API thread; false (and nothing
    // started) while either still runs.
    bool start() { return threads.start(); }
    // Stops the server and waits for both threads; the server may be started again.
    bool join() { return threads.join(); }

    // The port served on once the server listens; empty when the address could
    // not be bound, the server has ended or `timeout` passed first.
    std::optional<std::uint16_t> waitUntilListening(std::chrono::milliseconds timeout) {
        return threads.waitUntilListening(timeout);
    }

private:
    std::shared_ptr<http::Server> setup();

    std::shared_ptr<AppComponent> components;
    std::vector<std::shared_ptr<ApiController>> controllers;
    ApiAddress address;
    Dependencies dependencies;
    apiserver::ServerThreads threads;  // last: its destructor joins before the members above go
};

}  // namespace veltra::qevo
