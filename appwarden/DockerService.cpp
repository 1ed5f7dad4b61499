/*
 * Switches a systemd unit and the management UI inside it, and reconciles both with a stored wish.
 * Public methods take the mutex and then call the private ones, which expect it to be held;
 * calling a public method from a private one would deadlock, as the mutex is not recursive.
 */
#include "appwarden/DockerService.h"

#include "services/skeleton/Log.h"

namespace appwarden {

namespace log = skeleton::log;

namespace {
const std::string unit = "rootless-docker.service";
}

skeleton::Error DockerService::systemctl(const std::string& verb) {
    log::debug("sudo -n systemctl {} {}", verb, unit);
    const proc::Result r = runner_.CombinedOutput("systemctl", {verb, unit});
    if (auto error = proc::failure(r)) {
        log::with({log::err(*error)}).error("{} rootless dockerd service failed: {}", verb, r.output);
        return error;
    }
    log::debug("sudo -n systemctl {} {} successful", verb, unit);
    return std::nullopt;
}

// systemctl is-active exits non-zero for a stopped unit, so that ordinary case also takes the
// warning branch. False therefore means "not active" or "could not ask".
bool DockerService::isDaemonRunning() {
    const proc::Result r = runner_.CombinedOutput("systemctl", {"is-active", unit});
    if (auto error = proc::failure(r)) {
        log::with({log::err(*error)}).warn("can't get docker service state: {}", r.output);
        return false;
    }
    // The whole answer counts: "inactive" and "activating" both contain "active".
    std::string state = r.output;
    while (!state.empty() && (state.back() == '\n' || state.back() == '\r' || state.back() == ' ')) {
        state.pop_back();
    }
    return state == "active";
}

bool DockerService::IsDaemonRunning() {
    std::lock_guard lock(mu_);
    return isDaemonRunning();
}

skeleton::Error DockerService::setEnabled(bool wish) {
    if (auto error = systemctl(wish ? "start" : "stop")) {
        return error;
    }
    if (wish) {
        // An engine without its UI counts as a failed start: the unit is stopped again and the
        // caller gets the UI's error, whatever the stop returns.
        if (auto error = portainer_.Up()) {
            systemctl("stop");
            return error;
        }
    }
    return std::nullopt;
}

skeleton::Error DockerService::SetEnabledEndpoint(bool wish) {
    std::lock_guard lock(mu_);
    // Both must agree before the work is skipped. With a stored true and a dead unit, a request
    // for true starts it again.
    if (db_.GetDockerEnabled() == wish && isDaemonRunning() == wish) {
        return std::nullopt;
    }
    if (auto error = setEnabled(wish)) {
        return error;
    }
    if (auto error = db_.SetDockerEnabled(wish)) {
        systemctl("stop");
        return error;
    }
    return std::nullopt;
}

skeleton::Error DockerService::SetEnabledInternal(bool wish) {
    std::lock_guard lock(mu_);
    // An engine the user has not asked for stays off, and this counts as success, so card code can
    // request a start after each mount.
    if (wish && !db_.GetDockerEnabled()) {
        return std::nullopt;
    }
    auto error = setEnabled(wish);
    // A failed start clears the wish, so later internal starts do nothing until the endpoint sets
    // it again. A stop leaves the wish alone, which lets the engine return once the card is back.
    if (wish && error) {
        db_.SetDockerEnabled(false);
    }
    return error;
}

}  // namespace appwarden
