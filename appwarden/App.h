#pragma once

// The objects of appwarden, wired together and brought into line at start.

#include "appwarden/Api.h"
#include "appwarden/Config.h"
#include "appwarden/DockerService.h"
#include "appwarden/PortainerService.h"
#include "appwarden/SDCardService.h"
#include "appwarden/UdevMonitor.h"
#include "appwarden/Utils.h"
#include "services/skeleton/Skeleton.h"

#include <memory>

namespace appwarden {

// The platform edges; the defaults are the real system.
struct Platform {
    std::shared_ptr<CmdRunner> runner = std::make_shared<SudoCmdRunner>();
    std::shared_ptr<FileSystem> fs = std::make_shared<OsFileSystem>();
    std::shared_ptr<EventSource> events = std::make_shared<LibudevEventSource>();
};

class App {
public:
    App(const Config& config, Platform platform, std::unique_ptr<DockerClient> client);
    ~App();
    void Run();

    SDCardService& sdcard() { return sdcard_; }
    DockerService& docker() { return docker_; }

private:
    const Config& config_;
    Platform platform_;
    skeleton::Context context_;
    skeleton::SignalCanceller signals_;
    JSONFileDb db_;
    std::unique_ptr<DockerClient> client_;
    PortainerService portainer_;
    DockerService docker_;
    SDCardService sdcard_;
    std::unique_ptr<Monitor> monitor_;
    std::unique_ptr<skeleton::HttpService> server_;
};

// Null with `error` set when the engine client cannot be made.
std::unique_ptr<App> InitApp(const Config& config, std::string& error, Platform platform = {});

}  // namespace appwarden
