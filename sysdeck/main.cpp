// sysdeck: the settings and firmware-update service of the gateway.
//   sysdeck [<address>:<port>]     default 127.0.0.1:8011
//   sysdeck --help | -h
// Ends with status 0 on SIGTERM, SIGINT or SIGHUP (and after the help); 1 for
// an argument that is not an address, when the signals cannot be blocked, the
// address cannot be bound or no back-end fits the system.

#include "common/buildinfo/BuildInfo.h"
#include "common/text/QuotedText.h"
#include "sysdeck/api/ApiServer.h"
#include "sysdeck/api/BindingInfo.h"
#include "sysdeck/api/LogFormat.h"

#include <date/date.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <regex>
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

constexpr const char* kUsage =
    "Usage: sysdeck [<address>:<port>]\n"
    "       sysdeck --help | -h\n"
    "\n"
    "The settings and firmware-update REST service of the gateway: network interfaces, DNS,\n"
    "host name, time, time zone and NTP, reboot and shutdown, identification, licence texts and\n"
    "firmware upload and install.\n"
    "\n"
    "  <address>:<port>  IPv4 address and port (1-65535) to listen on; default 127.0.0.1:8011\n"
    "  -h, --help        show this help and exit\n"
    "\n"
    "Started with its defaults it reads and CHANGES THIS MACHINE: network, clock, host name and\n"
    "firmware, through sudo. SYSDECK_ROOT=<dir> makes <dir> stand for \"/\" in every path it\n"
    "reads or writes (commands still run); scripts/sysdeck-tree runs it safely on a throw-away\n"
    "tree with fake system tools. A new host name has " LV_SEALKEEPER_PROGRAM " check the\n"
    "certificates (through sudo -n).\n"
    "\n"
    "Exit status: 0 after SIGTERM, SIGINT or SIGHUP; 1 for an argument that is not an address,\n"
    "an address that cannot be bound, or a system no back-end fits.\n";

// What the first argument asks for.
enum class Start { Serve, Help, Refused };

Start readArguments(const std::vector<std::string>& arguments, veltra::qevo::ApiAddress& address) {
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            return Start::Help;
        }
    }
    if (arguments.empty()) {
        return Start::Serve;
    }
    const std::string& first = arguments.front();
    // Only the first argument counts; what follows it is named, so that a second address is not
    // taken for one sysdeck also listens on.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string shown;
        veltra::text::appendEscapedControls(shown, arguments[i]);
        std::fprintf(stderr, "sysdeck: '%s' is ignored: sysdeck listens on the first address only (see sysdeck --help)\n",
                     shown.c_str());
    }
    if (veltra::qevo::parseBindingInfo(first, address.host, address.port)) {
        return Start::Serve;
    }
    // A port that is a number, but not one a socket can take, gets its own line.
    static const std::regex numberedPort(R"(^.*:(\d{1,20})$)");
    std::smatch match;
    if (std::regex_match(first, match, numberedPort)) {
        const unsigned long long port = std::stoull(match[1].str());
        if (port < 1 || port > 65535) {
            std::fprintf(stderr, "sysdeck: port %s is outside 1-65535\n", match[1].str().c_str());
            return Start::Refused;
        }
    }
    std::string shown;
    veltra::text::appendEscapedControls(shown, first);
    std::fprintf(stderr,
                 "sysdeck: '%s' is not <IPv4 address>:<port> (for example 127.0.0.1:8011); see sysdeck --help\n",
                 shown.c_str());
    return Start::Refused;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veltra::qevo;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    ApiAddress address;  // 127.0.0.1:8011
    const auto startTime = std::chrono::system_clock::now();
    switch (readArguments(arguments, address)) {
    case Start::Help: std::fputs(kUsage, stdout); return 0;
    case Start::Refused: return 1;
    case Start::Serve: break;
    }
    useEscapingLogFormat();

    spdlog::info("Sysdeck Service v{}", buildinfo::getVersion());
    spdlog::info("GIT RefSpec: {}   BuildNo.: {}", buildinfo::getGitRefSpec(), buildinfo::getBuildNumber());
    spdlog::info("GIT Commit:  {} BuildTS: {}", buildinfo::getGitCommit(), buildinfo::getBuildTimestamp());
    spdlog::info("Startup time {}.",
                 date::format("%FT%TZ", std::chrono::floor<std::chrono::nanoseconds>(startTime)));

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
