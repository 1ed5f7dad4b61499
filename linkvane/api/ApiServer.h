#pragma once

#include "common/http/Router.h"
#include "common/http/Server.h"
#include "linkvane/api/AppComponent.h"
#include "linkvane/api/DevicesService.h"
#include "linkvane/api/MasterDirectory.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Iodd {
class IoddStore;
}

namespace veltra::qevo {

class ApiController;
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
    // Stops and joins when the owner has not.
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Starts the stop watcher, then the API thread; false (and nothing
    // started) while either still runs.
    bool start();
    // Stops the server and waits for both threads; the server may be started again.
    bool join();

    // The port served on once the server listens; empty when the address could
    // not be bound, the server has ended or `timeout` passed first.
    std::optional<std::uint16_t> waitUntilListening(std::chrono::milliseconds timeout);

private:
    enum class State { Idle, Starting, Listening, Failed, Ended };

    void apiThread();
    void stopWatcher();
    bool setup();
    void setState(State next);

    std::atomic<bool> stopFlag{false};
    std::shared_ptr<http::Server> server;
    std::shared_ptr<AppComponent> components;
    std::vector<std::shared_ptr<ApiController>> controllers;
    ApiAddress address;
    Dependencies dependencies;
    std::thread apiThreadHandle;
    std::thread watcherThreadHandle;

    std::mutex mutex;  // guards server, state and the wake-up of the watcher
    std::condition_variable changed;
    State state = State::Idle;
    std::uint16_t listeningPort = 0;
};

}  // namespace veltra::qevo
