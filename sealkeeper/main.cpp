// sealkeeper: the gateway's local certificate authority, or, with
// --trigger-check, the one-shot client that asks the running daemon to check.

#include "sealkeeper/App.h"
#include "sealkeeper/Config.h"
#include "sealkeeper/Services.h"

#include "services/skeleton/Log.h"
#include "services/skeleton/Process.h"

#include <cstdlib>

int main(int argc, char** argv) {
    skeleton::logBanner("sealkeeper", "v2.1.1");
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        skeleton::log::with({skeleton::log::err("$HOME is not defined")}).error("unexpected runtime environment");
        return 1;
    }
    sealkeeper::Config config = sealkeeper::NewConfig(argc, argv);
    skeleton::log::setLevel(config.Logging.Level);
    if (config.CheckRequest) {
        sealkeeper::SendCheckRequest(config.TriggerSocket);
        return 0;
    }
    std::string error;
    auto app = sealkeeper::app::App::InitApp(std::move(config), error);
    if (!app) {
        return skeleton::initFailed(error);
    }
    app->Run();
    return 0;
}
