/*
 * Assembles the REST API from its dependencies and hands ServerThreads two callbacks, one to build
 * the server and one to release what was built. setup creates the router and controllers, connects
 * the controllers to their services, registers the endpoints and finally binds the address. The
 * dependencies stay in the object while controllers and components are made anew by each setup,
 * which is what allows another start after a join.
 */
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

// Leaves ioddStore and ioddParameters null, so setup falls back to parameters drawn from the
// default store.
ApiServer::Dependencies processDependencies(std::shared_ptr<DeviceManager> deviceManager,
                                            std::shared_ptr<DataSelector> dataSelector,
                                            std::shared_ptr<ScriptingEngine> scriptingEngine) {
    ApiServer::Dependencies deps;
    deps.masters = std::make_shared<DeviceManagerDirectory>(std::move(deviceManager));
    deps.dataSelector = std::move(dataSelector);
    deps.scriptingEngine = std::move(scriptingEngine);
    // Tests of the whole program point the identity file elsewhere.
    if (const char* identityFile = std::getenv("LINKVANE_DEVICE_FILE"); identityFile && *identityFile) {
        // Reached only for a variable that is set and not empty; otherwise the default path from
        // the header stays.
        deps.identityFile = identityFile;
    }
    return deps;
}

}  // namespace

ApiServer::ApiServer(ApiAddress address, std::shared_ptr<DeviceManager> deviceManager,
                     std::shared_ptr<DataSelector> dataSelector, std::shared_ptr<ScriptingEngine> scriptingEngine)
    : ApiServer(std::move(address),
                processDependencies(std::move(deviceManager), std::move(dataSelector), std::move(scriptingEngine))) {}

// Both callbacks capture this, so the object must stay at its address, which the deleted copy
// operations ensure.
ApiServer::ApiServer(ApiAddress address, Dependencies dependencies)
    : address(std::move(address)),
      dependencies(std::move(dependencies)),
      threads([this] { return setup(); },
              [this] {
                  // Handlers can hold plain controller pointers, as those of
                  // DataSelectorController do, so this must not run while requests are still being
                  // served.
                  controllers.clear();
                  components.reset();
              }) {}

std::shared_ptr<http::Server> ApiServer::setup() {
    // A new component brings an empty router, so a restart does not register the endpoints a
    // second time.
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
    // An injected source takes precedence; otherwise the parameters come from the same store that
    // the IoddController uses.
    auto ioddParameters = dependencies.ioddParameters
                              ? dependencies.ioddParameters
                              : std::make_shared<IoddStoreParameters>(dependencies.ioddStore);
    // One service instance is shared by the devices, port, MQTT and EIP scanner controllers, so
    // they all work on the same masters and parameter source.
    auto devicesService = std::make_shared<DevicesService>(dependencies.masters, ioddParameters);
    devicesController->setDevicesService(devicesService);
    auto portController = std::make_shared<PortController>();
    portController->setDevicesService(devicesService);
    auto mqttController = std::make_shared<MqttController>();
    mqttController->setDevicesService(devicesService);
    auto eipScannerController = std::make_shared<EipScannerController>();
    eipScannerController->setDevicesService(devicesService);

    // The member keeps the controllers alive after setup returns, which handlers that captured a
    // plain controller pointer rely on.
    controllers = {gatewayController,   mqttController,    portController,      ioddController, dataSelectorController,
                   scriptingController, devicesController, eipScannerController};

    for (const auto& controller : controllers) {
        controller->addEndpoints(router);
    }
    // Calling an empty std::function would throw, so the hook is tested first.
    if (dependencies.extraEndpoints) {
        dependencies.extraEndpoints(router);
    }

    auto made = components->makeServer();
    if (!made->bind()) {
        spdlog::error("ApiServer - could not bind REST-API to {}:{}: {}. The REST-API is not available.", address.host,
                      address.port, made->bindError());
        // A failed bind is logged and reported by the null pointer, not by an exception, so it
        // does not by itself end the process.
        return nullptr;
    }
    return made;
}

}  // namespace veltra::qevo
