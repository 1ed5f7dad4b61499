// A small service on the skeleton, the way a program uses it; the tests run it
// as a process of its own to see flags, exit statuses, signals and shutdown.

#include "services/skeleton/Config.h"
#include "services/skeleton/HttpService.h"
#include "services/skeleton/Log.h"
#include "services/skeleton/Middleware.h"
#include "services/skeleton/Process.h"

#include <memory>
#include <string>
#include <thread>

namespace demo {

// Holds the decoded settings together with the handle for the default file, because the file is
// written much later than the settings are read.
struct Config {
    struct {
        std::int8_t Level = 1;
    } Logging;
    struct {
        std::string Host;
        int Port = 0;
    } Server;
    bool FailInit = false;
    skeleton::DefaultConfigFile DefaultFile;
};

// All bindings must precede load(), which fills the bound fields and ends the process on a port
// outside 1 to 65535. The file handle is taken after loading, since the loader does not outlive
// this function.
Config NewConfig(int argc, char** argv) {
    Config config;
    skeleton::ConfigLoader loader("skeldemo");
    loader.bind(config.Logging.Level, "logging.level", 1, {"log-level", 'l', "log level"});
    loader.bindPort(config.Server.Port, "server.port", 8019, {"port", 'p', "server port"});
    loader.bind(config.Server.Host, "server.host", "127.0.0.1", {"host", 'u', "host interface"});
    loader.bind(config.FailInit, "failinit", false, {"fail-init", 0, "let the start fail"});
    loader.load(argc, argv);
    config.DefaultFile = loader.defaultFile();
    return config;
}

std::shared_ptr<const http::Router> NewRouter() {
    skeleton::ServiceRouter router(std::chrono::seconds(300));
    // Answers after the number of milliseconds in the query ("ms").
    router.handle("GET", "slow", [](http::Request& request) {
        // Without "ms" the wait is 0. A text that is no number makes std::stoi throw, which the
        // router answers with 500.
        int ms = std::stoi(request.queryValue("ms").value_or("0"));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        http::Response response;
        skeleton::WriteJSON(response, {{"slept", ms}});
        return response;
    });
    return router.build();
}

// Members are built in the order of their declaration, so context_ exists before signals_ and
// tasks_ receive it, and it is destroyed after them.
class App {
public:
    explicit App(const Config& config)
        : config_(config),
          signals_(context_),
          tasks_(context_),
          server_(config.Server.Host, config.Server.Port, NewRouter()) {}

    void Run() {
        tasks_.start([](const skeleton::Context& context) {
            // Loops for as long as the wait of 200 ms ends without cancellation.
            while (!context.waitFor(std::chrono::milliseconds(200))) {
            }
            skeleton::log::info("background task ended");
        });
        // The default file is written from the callback, so a start that fails before it leaves
        // none. Once serving has ended, the background task gets up to five seconds to finish.
        skeleton::serveUntilCancelled(context_, server_, [this] { config_.DefaultFile.write(); });
        if (!tasks_.waitAll(std::chrono::seconds(5))) skeleton::log::error("background tasks still running");
    }

private:
    Config config_;
    skeleton::Context context_;
    skeleton::SignalCanceller signals_;
    skeleton::BackgroundTasks tasks_;
    skeleton::HttpService server_;
};

// On failure returns null and fills `error`, which main turns into the exit status.
std::unique_ptr<App> InitApp(const Config& config, std::string& error) {
    if (config.FailInit) {
        error = "told to fail";
        return nullptr;
    }
    return std::make_unique<App>(config);
}

}  // namespace demo

int main(int argc, char** argv) {
    skeleton::logBanner("skeldemo", argc, argv);
    demo::Config config = demo::NewConfig(argc, argv);
    // Only possible after loading, so earlier log lines use the level in force before.
    skeleton::log::setLevel(config.Logging.Level);
    std::string error;
    auto app = demo::InitApp(config, error);
    if (!app) return skeleton::initFailed(error);
    app->Run();
    return 0;
}
