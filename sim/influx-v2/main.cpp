// influx-v2-sim: takes the version-2 write and ping requests on a Unix socket
// and/or a TCP port and forwards them to a 1.x database.
//   influx-v2-sim [--socket PATH] [--listen HOST:PORT]
//                 (--upstream HOST:PORT | --upstream-socket PATH)
// Prints "ready" on standard output once every listener is bound.

#include "sim/influx-v2/Forwarder.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool splitHostPort(const std::string& text, std::string& host, int& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    host = text.substr(0, colon);
    try {
        port = std::stoi(text.substr(colon + 1));
    } catch (const std::exception&) {
        return false;
    }
    return port > 0 && port < 65536;
}

int usage() {
    std::cerr << "usage: influx-v2-sim [--socket PATH] [--listen HOST:PORT] (--upstream HOST:PORT | --upstream-socket PATH)\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath, listen, upstreamText, upstreamSocket;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--socket") socketPath = value;
        else if (flag == "--listen") listen = value;
        else if (flag == "--upstream") upstreamText = value;
        else if (flag == "--upstream-socket") upstreamSocket = value;
        else return usage();
    }
    if (argc % 2 == 0 || (socketPath.empty() && listen.empty()) || (upstreamText.empty() == upstreamSocket.empty())) {
        return usage();
    }
    influxsim::Upstream upstream;
    upstream.socketPath = upstreamSocket;
    if (!upstreamText.empty() && !splitHostPort(upstreamText, upstream.host, upstream.port)) {
        return usage();
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    influxsim::Forwarder forwarder(upstream);
    std::vector<std::unique_ptr<httplib::Server>> servers;
    std::vector<std::thread> threads;
    if (!socketPath.empty()) {
        auto server = std::make_unique<httplib::Server>();
        forwarder.install(*server);
        server->set_address_family(AF_UNIX);
        ::unlink(socketPath.c_str());
        if (!server->bind_to_port(socketPath, 80)) {
            std::cerr << "influx-v2-sim: cannot listen on " << socketPath << "\n";
            return 1;
        }
        servers.push_back(std::move(server));
    }
    if (!listen.empty()) {
        std::string host;
        int port = 0;
        if (!splitHostPort(listen, host, port)) {
            return usage();
        }
        auto server = std::make_unique<httplib::Server>();
        forwarder.install(*server);
        if (!server->bind_to_port(host, port)) {
            std::cerr << "influx-v2-sim: cannot listen on " << listen << "\n";
            return 1;
        }
        servers.push_back(std::move(server));
    }
    for (auto& server : servers) {
        threads.emplace_back([&server] { server->listen_after_bind(); });
    }
    std::cout << "ready" << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    for (auto& server : servers) {
        server->stop();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    if (!socketPath.empty()) {
        ::unlink(socketPath.c_str());
    }
    return 0;
}
