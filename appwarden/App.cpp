#include "appwarden/App.h"

namespace appwarden {

namespace log = skeleton::log;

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
    // The server first (no request reaches the card service any more), then the
    // monitor, whose thread is stopped and joined before the services it calls go.
    server_.reset();
    monitor_.reset();
}

void App::Run() {
    if (auto error = monitor_->Start()) {
        log::with({log::err(*error)}).fatal("can't start udev monitor");
    }
    // Listening with these settings: they are kept for the next start.
    skeleton::serveUntilCancelled(context_, *server_, [this] { config_.DefaultFile.write(); });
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
