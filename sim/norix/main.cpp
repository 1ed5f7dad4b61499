// norix-sim: a stand-in for the gateway's notification service. It takes
// notices on POST /api/norix/v1/notifications, keeps every one it received
// (GET on the same path lists them), and can be told to fail the first N posts,
// either with a status 500 answer or by answering only after a stall (which
// looks like no answer to a client with a shorter deadline).
//
//   norix-sim [--host H] [--port P] [--fail-first N] [--fail-mode status|stall] [--stall-ms MS]
//
// Port 0 picks a free port; the line "norix-sim listening on H:P" tells which.
// --help tells the rest (kUsage below).

#include "common/http/Router.h"
#include "common/http/Server.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>

namespace {

struct Options {
    std::string host = "127.0.0.1";
    long long port = 8020;  // checked against 0..65535 once parsed
    int failFirst = 0;
    bool stall = false;
    int stallMs = 5000;
};

constexpr const char* kUsage =
    "usage: norix-sim [--host H] [--port P] [--fail-first N] [--fail-mode status|stall] [--stall-ms MS]\n"
    "  A stand-in for the notification service: keeps every POST to /api/norix/v1/notifications\n"
    "  (GET lists them) and fails the first N posts when told (status 500, or an answer after MS ms).\n"
    "  --port 0 picks a free port (default 8020); the line \"norix-sim listening on H:P\" tells which.\n"
    "  Exit status: 0 after SIGTERM or SIGINT, 1 when it cannot listen (also a port outside\n"
    "  0..65535), 2 for a wrong command line.\n";

// The whole text as a decimal number, else nothing.
std::optional<long long> number(const std::string& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Reads the command line into options; on a wrong one, the line that says what is wrong.
std::optional<std::string> parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg != "--host" && arg != "--port" && arg != "--fail-first" && arg != "--fail-mode" &&
            arg != "--stall-ms") {
            return "unknown argument \"" + arg + "\"";
        }
        if (i + 1 >= argc) {
            return arg + " needs a value";
        }
        const std::string value = argv[++i];
        const std::optional<long long> n = number(value);
        const bool count = n && *n >= 0 && *n <= std::numeric_limits<int>::max();
        if (arg == "--host") {
            options.host = value;
        } else if (arg == "--port") {
            if (!n) {
                return "--port " + value + " is not a number";
            }
            options.port = *n;
        } else if (arg == "--fail-mode") {
            if (value != "status" && value != "stall") {
                return "--fail-mode " + value + " is neither status nor stall";
            }
            options.stall = value == "stall";
        } else if (!count) {
            return arg + " " + value + " is not a count (0 or more)";
        } else if (arg == "--fail-first") {
            options.failFirst = static_cast<int>(*n);
        } else {
            options.stallMs = static_cast<int>(*n);
        }
    }
    return std::nullopt;
}

class Notices {
public:
    explicit Notices(int failFirst) : failuresLeft_(failFirst) {}

    // Records the post; true when this one is to fail.
    bool record(const http::Request& request) {
        std::lock_guard lock(mutex_);
        const bool fail = failuresLeft_ > 0;
        if (fail) {
            --failuresLeft_;
        }
        nlohmann::json entry;
        entry["target"] = request.target;
        entry["role"] = request.header("X-ROLE").value_or("");
        entry["contentType"] = request.header("Content-Type").value_or("");
        entry["failed"] = fail;
        entry["body"] = nlohmann::json::parse(request.body, nullptr, false);
        if (entry["body"].is_discarded()) {
            entry["body"] = request.body;
        }
        received_.push_back(std::move(entry));
        return fail;
    }

    std::string list() const {
        std::lock_guard lock(mutex_);
        return received_.dump();
    }

private:
    mutable std::mutex mutex_;
    int failuresLeft_;
    nlohmann::json received_ = nlohmann::json::array();
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    Options options;
    if (const auto wrong = parse(argc, argv, options)) {
        std::fprintf(stderr, "norix-sim: %s (--help shows the usage)\n", wrong->c_str());
        return 2;
    }
    if (options.port < 0 || options.port > 65535) {
        std::fprintf(stderr, "norix-sim: port %lld is outside 0..65535 (0 picks a free port)\n", options.port);
        return 1;
    }
    auto notices = std::make_shared<Notices>(options.failFirst);
    auto router = std::make_shared<http::Router>();
    const std::string path = "api/norix/v1/notifications";
    router->add("POST", path, "postNotification", [notices, options](http::Request& request) {
        if (notices->record(request)) {
            if (!options.stall) {
                return http::Response::json(500, "{\"error\":\"failing as told\"}");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(options.stallMs));
        }
        return http::Response::noContent();
    });
    router->add("GET", path, "listNotifications",
                [notices](http::Request&) { return http::Response::json(200, notices->list()); });

    http::ServerOptions serverOptions;
    serverOptions.host = options.host;
    serverOptions.port = static_cast<int>(options.port);
    serverOptions.serverName = "norix-sim";
    serverOptions.writeTimeoutSeconds = 30;
    http::Server server(serverOptions, router);
    if (!server.bind()) {
        std::fprintf(stderr, "norix-sim: cannot listen on %s:%lld: %s\n", options.host.c_str(), options.port,
                     server.bindError().c_str());
        return 1;
    }
    // SIGTERM and SIGINT are taken by a thread of their own, which may stop the server safely.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread stopper([&server, signals] {
        int signal = 0;
        sigwait(&signals, &signal);
        server.stop();
    });
    std::cout << "norix-sim listening on " << options.host << ":" << server.port() << std::endl;
    server.run();
    stopper.join();
    return 0;
}
