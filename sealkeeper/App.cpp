#include "sealkeeper/App.h"

#include "services/skeleton/Log.h"

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <thread>

namespace sealkeeper::app {

std::unique_ptr<App> App::InitApp(Config config, std::string& error) {
    std::unique_ptr<App> app(new App());
    app->config = std::move(config);
    app->signals = std::make_unique<skeleton::SignalCanceller>(app->ctx);
    app->bridge = std::make_unique<skeleton::BackgroundTasks>(app->ctx);
    app->bridge->start([stop = &app->stop](const skeleton::Context& context) {
        context.wait();
        stop->request_stop();
    });

    app->norix = std::make_unique<NorixClientImpl>(app->stop.get_token(), app->config.Norix.URL);
    // The store refuses a path that cannot hold it (a panic, caught by main).
    app->db = std::make_unique<NoticeStore>(app->config.Db.Path);
    const CaCollaborators with(app->os, app->clock);
    if (Error err = NewCA(app->config.CA, *app->norix, *app->db, with, app->ca)) {
        error = *err;
        return nullptr;
    }
    if (Error err = app->ca->RenewIfNecessary()) {
        error = *err;
        return nullptr;
    }
    if (Error err = app->ca->CheckCertificates()) {
        error = *err;
        return nullptr;
    }
    const CAconfig& caConfig = app->ca->GetConfig();
    app->service = std::make_unique<CertificateService>(caConfig.GetRootCertificate(), caConfig.GetCrl(), *app->ca);
    app->handler = std::make_unique<CertificateHandlerImpl>(*app->service);
    auto router = NewRouter(*app->handler);
    app->cyclic = std::make_unique<CyclicRunner>(app->stop.get_token(), *app->ca);
    app->trigger = std::make_unique<LocalTrigger>(app->stop.get_token(), *app->ca, app->config.TriggerSocket);
    app->srv = std::make_unique<skeleton::HttpService>(app->config.Server.Host, app->config.Server.Port, router);
    return app;
}

// Cancelling comes first because the bridge task sleeps until ctx ends. This also runs when
// InitApp gives up early; srv is then still null and its reset does nothing.
App::~App() {
    ctx.cancel();
    srv.reset();
    bridge.reset();
}

void App::Run(std::chrono::nanoseconds shutdownLimit) {
    srv->start([this] { config.DefaultFile.write(); });  // listening with these settings: kept for the next start
    std::thread triggerTask([this] {
        if (Error err = trigger->Run()) {
            skeleton::log::fatal("{}", *err);
        }
    });
    std::thread cyclicTask([this] { cyclic->Run(); });

    ctx.wait();
    skeleton::log::info("stopping server");
    bool failed = false;
    if (!srv->shutdown(shutdownLimit)) {
        skeleton::log::fatal("server Shutdown Failed");
    }
    const auto deadline = [&] {
        return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(shutdownLimit);
    };
    failed |= static_cast<bool>(trigger->WaitForShutdown(deadline()));
    failed |= static_cast<bool>(cyclic->WaitForShutdown(deadline()));
    if (failed) {
        skeleton::log::error("errors while shutdown..");
        // A task still busy after its limit uses the CA and the trigger: end
        // here, before any destructor frees them under it.
        std::fflush(stdout);
        std::_Exit(1);
    }
    triggerTask.join();
    cyclicTask.join();
    skeleton::log::info("server exited properly");
}

}  // namespace sealkeeper::app
