// coprocessor-sim: a simulated IO-Link master co-processor on a Unix socket.
// Programs reach it through the access layer when IOL_COPROCESSOR_SIM names
// the socket; tests drive it through the same socket's control messages.

#include "sim/coprocessor/SimServer.h"
#include "sim/devices/SimDeviceSet.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested = true; }

int usage() {
    std::fprintf(stderr, "usage: coprocessor-sim --socket PATH [--devices FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath;
    std::string devicesFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--socket" || arg == "--devices") && i + 1 < argc) {
            (arg == "--socket" ? socketPath : devicesFile) = argv[++i];
        } else {
            return usage();
        }
    }
    if (socketPath.empty()) return usage();

    std::array<std::shared_ptr<veltra::sim::SimDevice>, 4> catalogue;
    try {
        const auto set = devicesFile.empty() ? veltra::sim::SimDeviceSet::loadDefault()
                                             : veltra::sim::SimDeviceSet::load(devicesFile);
        for (const auto& d : set.devices()) {
            const int port = d->spec().port;
            if (port < 1 || port > 4) {
                std::fprintf(stderr, "coprocessor-sim: device \"%s\" names port %d, the master has ports 1-4\n",
                             d->spec().name.c_str(), port);
                return 1;
            }
            catalogue[port - 1] = d;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "coprocessor-sim: %s\n", e.what());
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    veltra::sim::CoprocessorModel model(catalogue);
    veltra::sim::SimServer server(model, socketPath);
    if (!server.listen()) {
        std::fprintf(stderr, "coprocessor-sim: cannot listen on %s: %s\n", socketPath.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("coprocessor-sim listening on %s\n", socketPath.c_str());
    std::fflush(stdout);
    server.serve(stopRequested);
    return 0;
}
