// linkvane: the IO-Link data provider. Start-up wiring grows here as the
// components arrive.
#include "common/buildinfo/BuildInfo.h"

#include <csignal>
#include <spdlog/spdlog.h>

int main(int /*argc*/, char** argv) {
    spdlog::info("{} v{}", argv[0], buildinfo::getVersion());
    sigset_t signals;
    if (sigemptyset(&signals) != 0 || sigaddset(&signals, SIGTERM) != 0 || sigaddset(&signals, SIGINT) != 0 ||
        sigaddset(&signals, SIGHUP) != 0 || pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        spdlog::error("Failed to install signal handlers.");
        return 1;
    }
    int signal = 0;
    sigwait(&signals, &signal);
    spdlog::info("Shutting down...");
    return 0;
}
