#pragma once

// The daemon: start-up checks, then the HTTP API, the trigger socket and the
// twelve-hourly check side by side until the root context ends.

#include "sealkeeper/Api.h"
#include "sealkeeper/Ca.h"
#include "sealkeeper/Config.h"
#include "sealkeeper/NoticeStore.h"
#include "sealkeeper/NorixClient.h"
#include "sealkeeper/Os.h"
#include "sealkeeper/Services.h"

#include "services/skeleton/HttpService.h"
#include "services/skeleton/Process.h"

#include <chrono>
#include <memory>
#include <stop_token>

namespace sealkeeper::app {

class App {
public:
    // Builds everything and runs the start-up checks; null with `error` set when they fail.
    static std::unique_ptr<App> InitApp(Config config, std::string& error);
    ~App();

    static constexpr std::chrono::seconds kShutdownLimit{60};

    // Serves until the root context ends, then stops every part, each within
    // `shutdownLimit`. When one does not stop in time the process ends here,
    // with status 1: its task still uses what this object owns.
    void Run(std::chrono::nanoseconds shutdownLimit = kShutdownLimit);

private:
    App() = default;

    Config config;
    skeleton::Context ctx;
    std::unique_ptr<skeleton::SignalCanceller> signals;
    // The root context as the CA's own tasks watch it.
    std::stop_source stop;
    std::unique_ptr<skeleton::BackgroundTasks> bridge;
    RealOS os;
    SystemClock clock;
    std::unique_ptr<NorixClientImpl> norix;
    std::unique_ptr<NoticeStore> db;
    std::unique_ptr<Impl> ca;
    std::unique_ptr<CertificateService> service;
    std::unique_ptr<CertificateHandlerImpl> handler;
    std::unique_ptr<CyclicRunner> cyclic;
    std::unique_ptr<LocalTrigger> trigger;
    std::unique_ptr<skeleton::HttpService> srv;
};

}  // namespace sealkeeper::app
