#include "appwarden/App.h"

#include <cstdlib>

int main(int argc, char** argv) {
    skeleton::logBanner("appwarden", "v1.0.1");
    const appwarden::Config config = appwarden::NewConfig(argc, argv);
    skeleton::log::setLevel(config.Logging.Level);
    appwarden::Platform platform;
    // Tests run the service against a temporary root tree (mount table,
    // device node) instead of the machine's own.
    if (const char* root = std::getenv("APPWARDEN_TEST_ROOT")) {
        platform.fs = std::make_shared<appwarden::OsFileSystem>(root);
    }
    std::string error;
    auto app = appwarden::InitApp(config, error, platform);
    if (!app) {
        return skeleton::initFailed(error);  // status 1: a failed start is no success
    }
    app->Run();
    return 0;
}
