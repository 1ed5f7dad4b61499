#pragma once

// The switch of the rootless container engine (systemd unit
// "rootless-docker.service"). The user's wish is stored; the unit's state is
// asked of systemd each time. Lock order: SD-card lock, this lock, store lock.

#include "appwarden/Utils.h"
#include "appwarden/JsonFileDb.h"

#include <mutex>

namespace appwarden {

// Brings up the container-management UI in a started engine.
class Portainer {
public:
    virtual ~Portainer() = default;
    virtual skeleton::Error Up() = 0;
};

// The switch as the SD-card service and start-up see it.
class Docker {
public:
    virtual ~Docker() = default;
    virtual skeleton::Error SetEnabledInternal(bool wish) = 0;
};

class DockerService final : public Docker {
public:
    DockerService(DockerRepo& db, CmdRunner& runner, Portainer& portainer)
        : db_(db), runner_(runner), portainer_(portainer) {}

    bool IsDaemonRunning();
    skeleton::Error SetEnabledEndpoint(bool wish);
    skeleton::Error SetEnabledInternal(bool wish) override;

private:
    skeleton::Error systemctl(const std::string& verb);
    bool isDaemonRunning();
    skeleton::Error setEnabled(bool wish);

    DockerRepo& db_;
    CmdRunner& runner_;
    Portainer& portainer_;
    std::mutex mu_;
};

}  // namespace appwarden
