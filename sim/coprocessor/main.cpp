// coprocessor-sim: a simulated IO-Link master co-processor on a Unix socket.
// Programs reach it through the access layer when IOL_COPROCESSOR_SIM names
// the socket; tests drive it through the same socket's control messages.

#include "common/coprocessor/SimWire.h"
#include "sim/coprocessor/SimServer.h"
#include "sim/devices/SimDeviceSet.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> stopRequested{false};

// Does nothing but set the flag, as little else is allowed in a signal handler; serve() ends at
// its next check.
void onSignal(int) { stopRequested = true; }

constexpr const char* kUsage =
    "usage: coprocessor-sim --socket PATH [--devices FILE] [--flash FILE]\n"
    "       coprocessor-sim --socket PATH --control JSON   (one command to a running simulator)\n"
    "  --socket PATH   the Unix socket programs reach it on (IOL_COPROCESSOR_SIM=PATH)\n"
    "  --devices FILE  the simulated devices (JSON; default: the built-in temperature, distance and pressure\n"
    "                  sensors on ports 1-3)\n"
    "  --flash FILE    where the bootloader keeps the co-processor's flash (a regular file, created when missing)\n"
    "  --control JSON  send one control command, e.g. '{\"cmd\":\"status\"}', and print the answer\n";

// Status 2 marks a wrong command line, as opposed to 1 for a failure at run time.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Sends one control command to the simulator on `socketPath` and prints its answer.
int sendControl(const std::string& socketPath, const std::string& command) {
    const int fd = hw::simwire::connectUnixSocket(socketPath);
    if (fd < 0) {
        std::fprintf(stderr, "coprocessor-sim: cannot connect to %s: %s\n", socketPath.c_str(), std::strerror(errno));
        return 1;
    }
    hw::simwire::Message reply;
    const bool ok = hw::simwire::roundTrip(
        fd, {hw::simwire::MessageType::Control, std::vector<std::uint8_t>(command.begin(), command.end())}, reply);
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "coprocessor-sim: no answer from %s\n", socketPath.c_str());
        return 1;
    }
    const std::string answer(reply.payload.begin(), reply.payload.end());
    std::printf("%s\n", answer.c_str());
    // The exit status follows the answer, so scripts need not parse it: {"ok":true} gives 0 and
    // {"error":"..."} gives 1.
    return answer.find("\"error\"") == std::string::npos ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath;
    std::string devicesFile;
    std::string control;
    std::string flashFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // An option given last, without its value, fails this test and ends in the usage text.
        // Otherwise the conditional picks the target string and ++i skips the value; a repeated
        // option keeps the last one.
        if ((arg == "--socket" || arg == "--devices" || arg == "--control" || arg == "--flash") && i + 1 < argc) {
            (arg == "--socket"    ? socketPath
             : arg == "--devices" ? devicesFile
             : arg == "--flash"   ? flashFile
                                  : control) = argv[++i];
        } else {
            return usage();
        }
    }
    if (socketPath.empty()) return usage();
    // Client mode ends here, before any device set or flash file is touched.
    if (!control.empty()) return sendControl(socketPath, control);

    // Ports that no device names stay null, which the model takes as nothing to plug.
    std::array<std::shared_ptr<veltra::sim::SimDevice>, 4> catalogue;
    try {
        const auto set = devicesFile.empty() ? veltra::sim::SimDeviceSet::loadDefault()
                                             : veltra::sim::SimDeviceSet::load(devicesFile);
        for (const auto& d : set.devices()) {
            const int port = d->spec().port;
            // Ports count from 1 here and from 0 in the array, so the check must come before the
            // index below. If two devices name the same port, the later one replaces the earlier.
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
    // Without this, writing to a client that has already closed its socket could kill the
    // simulator; ignored, the write fails and only that connection ends.
    std::signal(SIGPIPE, SIG_IGN);

    veltra::sim::CoprocessorModel model(catalogue);
    // The flash file is attached before the socket exists, so no client can reach the bootloader
    // without it.
    if (std::string error; !flashFile.empty() && !model.bootloader().useFlashFile(flashFile, error)) {
        std::fprintf(stderr, "coprocessor-sim: %s\n", error.c_str());
        return 1;
    }
    // The server keeps a reference to the model, so the model has to be declared first and is
    // destroyed last.
    veltra::sim::SimServer server(model, socketPath);
    if (!server.listen()) {
        std::fprintf(stderr, "coprocessor-sim: cannot listen on %s: %s\n", socketPath.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("coprocessor-sim listening on %s\n", socketPath.c_str());
    // Output to a pipe is buffered, so a program waiting for this line as the ready sign would not
    // see it without the flush.
    std::fflush(stdout);
    server.serve(stopRequested);
    // Returning normally runs the server's destructor, which closes the connections and removes
    // the socket file.
    return 0;
}
