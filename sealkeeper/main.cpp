// sealkeeper: the gateway's local certificate authority, or, with
// --trigger-check, the one-shot client that asks the running daemon to check.

#include "sealkeeper/App.h"
#include "sealkeeper/Config.h"
#include "sealkeeper/Services.h"

#include "services/skeleton/Log.h"
#include "services/skeleton/Process.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (sealkeeper::HelpAsked(argc, argv)) {
        sealkeeper::NewConfig(argc, argv);  // prints the usage and ends
    }
    skeleton::logBanner("sealkeeper", argc, argv);
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        skeleton::log::with({skeleton::log::err("$HOME is not defined")}).error("unexpected runtime environment");
        return 1;
    }
    sealkeeper::Config config = sealkeeper::NewConfig(argc, argv);
    skeleton::log::setLevel(config.Logging.Level);
    if (config.CheckRequest) {
        return sealkeeper::SendCheckRequest(config.TriggerSocket) ? 0 : 1;
    }
    if (config.Server.Port < sealkeeper::kLowestPort || config.Server.Port > sealkeeper::kHighestPort) {
        std::fprintf(stderr, "sealkeeper: port %d is outside %d..%d\n", config.Server.Port, sealkeeper::kLowestPort,
                     sealkeeper::kHighestPort);
        return 1;
    }
    std::string error;
    std::unique_ptr<sealkeeper::app::App> app;
    try {
        app = sealkeeper::app::App::InitApp(std::move(config), error);
    } catch (const skeleton::log::PanicError& e) {
        // The store has logged what it could not do; nothing has been served yet.
        error = e.what();
    }
    if (!app) {
        return skeleton::initFailed(error);
    }
    app->Run();
    return 0;
}
