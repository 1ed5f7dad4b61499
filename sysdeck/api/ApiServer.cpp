/*
 * Brings the REST service up and takes it down again. The constructor only hands two callbacks to
 * the thread pair: one builds the router, the controllers and the bound server, the other releases
 * controllers and router afterwards. Set-up registers endpoints before the server object exists,
 * so the server starts with a full router. A null result from set-up is how a failed bind is
 * reported.
 */
#include "sysdeck/api/ApiServer.h"

#include "sysdeck/api/FirmwareController.h"
#include "sysdeck/api/SettingsController.h"

#include <spdlog/spdlog.h>

namespace veltra::qevo {

ApiServer::ApiServer(ApiAddress address, Dependencies dependencies)
    : address(std::move(address)),
      dependencies(std::move(dependencies)),
      threads([this] { return setup(); },
              [this] {
                  // The router and with it the controllers and their back-ends go here.
                  controllers.clear();
                  // The router goes after the controllers here; its handlers hold raw controller
                  // pointers, so no request may be served any more at this point.
                  router.reset();
              }) {}

std::shared_ptr<http::Server> ApiServer::setup() {
    router = std::make_shared<http::Router>();

    // Settings first: an image that no back-end fits ends with its line.
    auto settingsController = dependencies.settings
                                  ? std::make_shared<SettingsController>(dependencies.settings)
                                  : SettingsController::createForThisSystem();
    // Building this controller calls commitUpdate() on its back-end, so if the process ends for
    // want of a settings back-end, no update has been committed.
    auto firmwareController = dependencies.firmware
                                  ? std::make_shared<FirmwareController>(dependencies.firmware)
                                  : FirmwareController::createForThisSystem();
    controllers = {settingsController, firmwareController};
    for (const auto& controller : controllers) {
        controller->addEndpoints(*router);
    }
    // An empty std::function throws when called, hence the test.
    if (dependencies.extraEndpoints) {
        dependencies.extraEndpoints(*router);
    }

    http::ServerOptions options;
    options.host = address.host;
    options.port = address.port;
    auto server = std::make_shared<http::Server>(options, router);
    if (!server->bind()) {
        spdlog::error("ApiServer - could not bind {}:{}: {}", address.host, address.port, server->bindError());
        return nullptr;
    }
    // Asks the server for the port, because a configured port of 0 means the real one is known
    // only after bind().
    spdlog::info("Service running on port {}", server->port());
    return server;
}

}  // namespace veltra::qevo
