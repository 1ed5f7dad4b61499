#include "appwarden/App.h"

namespace appwarden {

namespace log = skeleton::log;

// Holds the event source of a monitor still running at the end (reachable, not leaked).
std::shared_ptr<EventSource>* keptEventSource = nullptr;

App::App(const Config& config, Platform platform, std::unique_ptr<DockerClient> client)
    : config_(config),
      platform_(std::move(platform)),
      signals_(context_),
      db_(config.Db, "appwarden"),
      client_(std::move(client)),
      portainer_(*client_, config.Docker, db_),
      docker_(db_, *platform_.runner, portainer_),
      sdcard_(db_, config.SDCard, *platform_.runner, *platform_.fs, docker_) {
    // Engine and card into line before anything can ask: the API answers only
    // once an unlock, mount and engine start have finished.
    if (sdcard_.VerifyCryptStatus()) {
        docker_.SetEnabledInternal(true);
    } else {
        log::warn("Crypt status not ok! Attempt reinit...");
        sdcard_.AttemptReinit();
    }
    monitor_ = std::make_unique<Monitor>(*platform_.events,
                                         [this](const BlockDeviceEvent& event) { sdcard_.UdevEventHandler(event); });
    server_ = std::make_unique<skeleton::HttpService>(config.Server.Host, config.Server.Port,
                                                      NewRouter(sdcard_, docker_).build());
}

App::~App() {
    // The monitor's loop is never stopped; its thread may still be waiting on
    // the device source when the process ends, so the source must outlive us.
    if (monitor_ && !monitor_->waitDone(std::chrono::milliseconds(0)) && !keptEventSource) {
        keptEventSource = new std::shared_ptr<EventSource>(platform_.events);
    }
}

void App::Run() {
    if (auto error = monitor_->Start()) {
        log::with({log::err(*error)}).fatal("can't start udev monitor");
    }
    skeleton::serveUntilCancelled(context_, *server_);
}

std::unique_ptr<App> InitApp(const Config& config, std::string& error, Platform platform) {
    auto client = CurlDockerClient::create(config.Docker.Endpoint, config.Docker.Socket, error);
    if (!client) {
        log::with({log::err(error)}).error("couldn't create docker client");
        return nullptr;
    }
    return std::make_unique<App>(config, std::move(platform), std::move(client));
}

}  // namespace appwarden
