// norix-sim: a stand-in for the gateway's notification service. It takes
// notices on POST /api/norix/v1/notifications, keeps every one it received
// (GET on the same path lists them), and can be told to fail the first N posts,
// either with a status 500 answer or by answering only after a stall (which
// looks like no answer to a client with a shorter deadline).
//
//   norix-sim [--host H] [--port P] [--fail-first N] [--fail-mode status|stall] [--stall-ms MS]
//
// Port 0 picks a free port; the line "norix-sim listening on H:P" tells which.

#include "common/http/Router.h"
#include "common/http/Server.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 8020;
    int failFirst = 0;
    bool stall = false;
    int stallMs = 5000;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        try {
            if (arg == "--host") {
                options.host = value;
            } else if (arg == "--port") {
                options.port = std::stoi(value);
            } else if (arg == "--fail-first") {
                options.failFirst = std::stoi(value);
            } else if (arg == "--fail-mode" && (value == "status" || value == "stall")) {
                options.stall = value == "stall";
            } else if (arg == "--stall-ms") {
                options.stallMs = std::stoi(value);
            } else {
                return false;
            }
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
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
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: norix-sim [--host H] [--port P] [--fail-first N] [--fail-mode status|stall] "
                     "[--stall-ms MS]\n");
        return 2;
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
    serverOptions.port = options.port;
    serverOptions.serverName = "norix-sim";
    serverOptions.writeTimeoutSeconds = 30;
    http::Server server(serverOptions, router);
    if (!server.bind()) {
        std::fprintf(stderr, "norix-sim: cannot listen on %s:%d: %s\n", options.host.c_str(), options.port,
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
