#include "appwarden/App.h"

int main(int argc, char** argv) {
    skeleton::logBanner("appwarden", argc, argv);
    const appwarden::Config config = appwarden::NewConfig(argc, argv);
    skeleton::log::setLevel(config.Logging.Level);
    appwarden::Platform platform;
    if (!config.SystemRoot.empty()) {
        platform.fs = std::make_shared<appwarden::OsFileSystem>(config.SystemRoot);
    }
    std::string error;
    std::unique_ptr<appwarden::App> app;
    try {
        app = appwarden::InitApp(config, error, platform);
    } catch (const skeleton::log::PanicError& e) {
        // Already logged at panic level (a state file that cannot be made, for one).
        return skeleton::initFailed(e.what());
    }
    if (!app) {
        return skeleton::initFailed(error);  // status 1: a failed start is no success
    }
    app->Run();
    return 0;
}
