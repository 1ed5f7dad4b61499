// sysdeck: the settings and firmware-update service of the gateway.
//   sysdeck [<address>:<port>]     default 127.0.0.1:8011
// Ends with status 0 on SIGTERM, SIGINT or SIGHUP; 1 when the signals cannot
// be blocked, the address cannot be bound or no back-end fits the system.

#include "common/buildinfo/BuildInfo.h"
#include "sysdeck/api/ApiServer.h"
#include "sysdeck/api/BindingInfo.h"

#include <date/date.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Blocked in every thread (the server threads inherit the mask), so the
// shutdown signals reach the process only through the wait below.
bool blockShutdownSignals(sigset_t& signals) {
    return sigemptyset(&signals) == 0 && sigaddset(&signals, SIGTERM) == 0 && sigaddset(&signals, SIGINT) == 0 &&
           sigaddset(&signals, SIGHUP) == 0 && pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
}

// Waits for a shutdown signal; false when the server failed first.
bool waitForShutdown(const sigset_t& signals, veltra::qevo::ApiServer& server) {
    const timespec poll{0, 200 * 1000 * 1000};
    while (true) {
        const int signal = sigtimedwait(&signals, nullptr, &poll);
        if (signal > 0) {
            return true;
        }
        if (server.failed()) {
            return false;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veltra::qevo;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    ApiAddress address;  // 127.0.0.1:8011
    const auto startTime = std::chrono::system_clock::now();

    spdlog::info("Sysdeck Service v{}", buildinfo::getVersion());
    spdlog::info("GIT RefSpec: {}   BuildNo.: {}", buildinfo::getGitRefSpec(), buildinfo::getBuildNumber());
    spdlog::info("GIT Commit:  {} BuildTS: {}", buildinfo::getGitCommit(), buildinfo::getBuildTimestamp());
    spdlog::info("Startup time {}.",
                 date::format("%FT%TZ", std::chrono::floor<std::chrono::nanoseconds>(startTime)));

    if (!arguments.empty() && !parseBindingInfo(arguments.front(), address.host, address.port)) {
        spdlog::warn("Could not parse passed ip and port {} Using defaults!", arguments.front());
    }

    // Before any thread exists, so that no thread can be ended by one of them.
    sigset_t signals;
    if (!blockShutdownSignals(signals)) {
        spdlog::error("Failed to install signal handlers.");
        return 1;
    }

    ApiServer server(address);
    server.start();
    const bool signalled = waitForShutdown(signals, server);
    if (!signalled) {
        spdlog::error("Could not serve on {}:{}; ending.", address.host, address.port);
        server.join();
        return 1;
    }
    spdlog::info("Shutting down...");
    server.join();
    spdlog::info("Done joining API threads.");
    return 0;
}
