#include "linkvane/api/ApiServer.h"

#include "linkvane/api/ApiController.h"
#include "linkvane/api/DataSelectorController.h"
#include "linkvane/api/DeviceManagerDirectory.h"
#include "linkvane/api/DevicesController.h"
#include "linkvane/api/DevicesService.h"
#include "linkvane/api/EipScannerController.h"
#include "linkvane/api/GatewayController.h"
#include "linkvane/api/IoddController.h"
#include "linkvane/api/IoddService.h"
#include "linkvane/api/MqttController.h"
#include "linkvane/api/PortController.h"
#include "linkvane/api/ScriptingController.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

namespace veltra::qevo {

namespace {

ApiServer::Dependencies processDependencies(std::shared_ptr<DeviceManager> deviceManager,
                                            std::shared_ptr<DataSelector> dataSelector,
                                            std::shared_ptr<ScriptingEngine> scriptingEngine) {
    ApiServer::Dependencies deps;
    deps.masters = std::make_shared<DeviceManagerDirectory>(std::move(deviceManager));
    deps.dataSelector = std::move(dataSelector);
    deps.scriptingEngine = std::move(scriptingEngine);
    // Tests of the whole program point the identity file elsewhere.
    if (const char* identityFile = std::getenv("LINKVANE_DEVICE_FILE"); identityFile && *identityFile) {
        deps.identityFile = identityFile;
    }
    return deps;
}

}  // namespace

ApiServer::ApiServer(ApiAddress address, std::shared_ptr<DeviceManager> deviceManager,
                     std::shared_ptr<DataSelector> dataSelector, std::shared_ptr<ScriptingEngine> scriptingEngine)
    : ApiServer(std::move(address),
                processDependencies(std::move(deviceManager), std::move(dataSelector), std::move(scriptingEngine))) {}

ApiServer::ApiServer(ApiAddress address, Dependencies dependencies)
    : address(std::move(address)), dependencies(std::move(dependencies)) {}

ApiServer::~ApiServer() {
    if (apiThreadHandle.joinable() || watcherThreadHandle.joinable()) {
        join();
    }
}

bool ApiServer::start() {
    if (apiThreadHandle.joinable() || watcherThreadHandle.joinable()) {
        return false;
    }
    setState(State::Starting);
    watcherThreadHandle = std::thread(&ApiServer::stopWatcher, this);
    apiThreadHandle = std::thread(&ApiServer::apiThread, this);
    return true;
}

bool ApiServer::join() {
    {
        // Under the mutex so that the watcher cannot miss the wake-up.
        std::lock_guard lock(mutex);
        stopFlag.store(true);
    }
    changed.notify_all();
    if (apiThreadHandle.joinable()) {
        apiThreadHandle.join();
    }
    if (watcherThreadHandle.joinable()) {
        watcherThreadHandle.join();
    }
    stopFlag.store(false);
    return true;
}

std::optional<std::uint16_t> ApiServer::waitUntilListening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return state != State::Starting; });
    if (state != State::Listening) {
        return std::nullopt;
    }
    return listeningPort;
}

void ApiServer::setState(State next) {
    {
        std::lock_guard lock(mutex);
        state = next;
    }
    changed.notify_all();
}

void ApiServer::apiThread() {
    bool ready = false;
    try {
        ready = setup();
    } catch (const std::exception& e) {
        spdlog::error("ApiServer - setting up the REST-API failed: {}", e.what());
    }
    if (ready) {
        server->run();
    }
    std::shared_ptr<http::Server> released;
    {
        std::lock_guard lock(mutex);
        released.swap(server);
        state = ready ? State::Ended : State::Failed;
    }
    changed.notify_all();
    released.reset();
    controllers.clear();
    components.reset();
}

void ApiServer::stopWatcher() {
    std::unique_lock lock(mutex);
    while (true) {
        if (stopFlag.load(std::memory_order_acquire)) {
            if (server) {
                auto running = server;  // the API thread may release its reference meanwhile
                lock.unlock();
                spdlog::info("Stopping API server...");
                running->stop();
                return;
            }
            if (state == State::Failed || state == State::Ended) {
                return;
            }
        }
        // Polls every 500 ms; join wakes it at once.
        changed.wait_for(lock, std::chrono::milliseconds(500));
    }
}

bool ApiServer::setup() {
    components = std::make_shared<AppComponent>(address);
    http::Router& router = components->router();

    // Built in this order; their endpoints are added in the order of `controllers` below.
    auto gatewayController = std::make_shared<GatewayController>(dependencies.identityFile);
    auto ioddController = std::make_shared<IoddController>(dependencies.ioddStore);
    auto dataSelectorController = std::make_shared<DataSelectorController>();
    auto scriptingController = std::make_shared<ScriptingController>();
    auto devicesController = std::make_shared<DevicesController>();

    dataSelectorController->setDataSelectorService(std::make_shared<DataSelectorService>(dependencies.dataSelector));
    scriptingController->setScriptingService(std::make_shared<ScriptingService>(dependencies.scriptingEngine));
    auto ioddParameters = dependencies.ioddParameters
                              ? dependencies.ioddParameters
                              : std::make_shared<IoddStoreParameters>(dependencies.ioddStore);
    auto devicesService = std::make_shared<DevicesService>(dependencies.masters, ioddParameters);
    devicesController->setDevicesService(devicesService);
    auto portController = std::make_shared<PortController>();
    portController->setDevicesService(devicesService);
    auto mqttController = std::make_shared<MqttController>();
    mqttController->setDevicesService(devicesService);
    auto eipScannerController = std::make_shared<EipScannerController>();
    eipScannerController->setDevicesService(devicesService);

    controllers = {gatewayController,   mqttController,    portController,      ioddController, dataSelectorController,
                   scriptingController, devicesController, eipScannerController};

    for (const auto& controller : controllers) {
        controller->addEndpoints(router);
    }
    if (dependencies.extraEndpoints) {
        dependencies.extraEndpoints(router);
    }

    auto made = components->makeServer();
    if (!made->bind()) {
        spdlog::error("ApiServer - could not bind REST-API to {}:{}: {}. The REST-API is not available.", address.host,
                      address.port, made->bindError());
        return false;
    }
    std::lock_guard lock(mutex);
    server = made;
    listeningPort = static_cast<std::uint16_t>(made->port());
    state = State::Listening;
    changed.notify_all();
    return true;
}

}  // namespace veltra::qevo
