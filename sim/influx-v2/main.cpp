// influx-v2-sim: takes the version-2 write and ping requests on a Unix socket
// and/or a TCP port and forwards them to a 1.x database.
//   influx-v2-sim [--socket PATH] [--listen HOST:PORT]
//                 (--upstream HOST:PORT | --upstream-socket PATH)
// Prints "ready" on standard output once every listener is bound.

#include "sim/influx-v2/Forwarder.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// HOST:PORT; a port that cannot be one is named on standard error.
bool splitHostPort(const std::string& text, std::string& host, int& port) {
    // The last colon divides, so a host may contain colons itself: "::1:8086" gives "::1" and
    // 8086.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << "influx-v2-sim: " << text << " is not HOST:PORT\n";
        return false;
    }
    // host is set before the port is checked, so after a false return it may already have changed.
    host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a bad port.
    errno = 0;
    const long value = std::strtol(digits.c_str(), &end, 10);
    // end must have reached the end of the text: "80x" stops at the x and is refused. Empty digits
    // need their own test, since there end is at the terminator too.
    if (errno != 0 || digits.empty() || *end != '\0' || value < 1 || value > 65535) {
        std::cerr << "influx-v2-sim: " << digits << " in " << text << " is not a port (1-65535)\n";
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

constexpr const char* kUsage =
    "usage: influx-v2-sim [--socket PATH] [--listen HOST:PORT] (--upstream HOST:PORT | --upstream-socket PATH)\n"
    "Takes InfluxDB version-2 writes and pings on a Unix socket and/or HOST:PORT and forwards them to a\n"
    "version-1 database at --upstream or --upstream-socket. Prints \"ready\" once it listens.\n"
    "Exit status: 0 after SIGTERM or SIGINT and for --help; 1 for a port that is not one or when it\n"
    "cannot listen; 2 for a wrong command line.\n";

// A wrong command line: the line that says what is wrong, status 2.
int wrongLine(const std::string& what) {
    // Returning the status lets main report and leave in one statement.
    std::cerr << "influx-v2-sim: " << what << " (--help shows the usage)\n";
    return 2;
}

}  // namespace

// Checks the whole command line first, then binds every listener, and only then starts a thread
// for each. The main thread itself serves nothing: it waits for SIGINT or SIGTERM and shuts the
// listeners down.
int main(int argc, char** argv) {
    std::string socketPath, listen, upstreamText, upstreamSocket;
    // Help is looked for in every position before anything is parsed, so it also works beside
    // wrong arguments or in the place of a value.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage;
            return 0;
        }
    }
    if (argc == 1) {
        std::cerr << kUsage;
        return 2;
    }
    // Arguments come in pairs of flag and value. A flag given twice keeps its last value.
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        std::string* target = flag == "--socket"            ? &socketPath
                              : flag == "--listen"          ? &listen
                              : flag == "--upstream"        ? &upstreamText
                              : flag == "--upstream-socket" ? &upstreamSocket
                                                            : nullptr;
        if (!target) {
            return wrongLine("unknown argument \"" + flag + "\"");
        }
        if (i + 1 >= argc) {
            return wrongLine(flag + " needs a value");
        }
        *target = argv[i + 1];
    }
    // An empty value counts as not given, here and in the checks below.
    if (socketPath.empty() && listen.empty()) {
        return wrongLine("nowhere to listen: give --socket PATH or --listen HOST:PORT");
    }
    if (upstreamText.empty() && upstreamSocket.empty()) {
        return wrongLine("no database: give --upstream HOST:PORT or --upstream-socket PATH");
    }
    if (!upstreamText.empty() && !upstreamSocket.empty()) {
        return wrongLine("--upstream " + upstreamText + " and --upstream-socket " + upstreamSocket +
                         " are two databases; give one");
    }
    influxsim::Upstream upstream;
    upstream.socketPath = upstreamSocket;
    // With --upstream-socket the default host and port stay in place but go unused, as the
    // Forwarder connects by socketPath when it is set.
    if (!upstreamText.empty() && !splitHostPort(upstreamText, upstream.host, upstream.port)) {
        return 1;
    }
    std::string listenHost;
    int listenPort = 0;
    if (!listen.empty() && !splitHostPort(listen, listenHost, listenPort)) {
        return 1;
    }

    // Blocked before any thread exists, because threads inherit the mask. A thread with these
    // signals unblocked could receive one, and its default action would end the process before
    // sigwait sees it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Both listeners share this one and its idle database connections. Its routes hold a pointer
    // to it, so it is declared before the servers and outlives them.
    influxsim::Forwarder forwarder(upstream);
    std::vector<std::unique_ptr<httplib::Server>> servers;
    std::vector<std::thread> threads;
    if (!socketPath.empty()) {
        auto server = std::make_unique<httplib::Server>();
        forwarder.install(*server);
        server->set_address_family(AF_UNIX);
        // A socket left by an earlier run goes; anything else at that path stays and the bind fails.
        struct stat existing {};
        // lstat does not follow links, so a symbolic link to a socket is not taken for one and
        // stays.
        if (::lstat(socketPath.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
            ::unlink(socketPath.c_str());
        }
        // For a Unix socket the path takes the place of the host.
        if (!server->bind_to_port(socketPath, 80)) {
            std::cerr << "influx-v2-sim: cannot listen on " << socketPath << "\n";
            return 1;
        }
        servers.push_back(std::move(server));
    }
    if (!listen.empty()) {
        auto server = std::make_unique<httplib::Server>();
        forwarder.install(*server);
        if (!server->bind_to_port(listenHost, listenPort)) {
            std::cerr << "influx-v2-sim: cannot listen on " << listen << "\n";
            return 1;
        }
        servers.push_back(std::move(server));
    }
    // Started only after both binds, so the failure returns above have no thread to join. servers
    // no longer grows from here on, which keeps the captured references to its elements valid.
    for (auto& server : servers) {
        threads.emplace_back([&server] { server->listen_after_bind(); });
    }
    // endl flushes, so a parent process reading through a pipe sees the line at once.
    std::cout << "ready" << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    // stop() makes listen_after_bind return, which ends the thread. Without it the joins below
    // would wait forever.
    for (auto& server : servers) {
        server->stop();
    }
    // A thread still joinable when destroyed would terminate the program, and the servers must not
    // go while a thread uses them.
    for (auto& thread : threads) {
        thread.join();
    }
    if (!socketPath.empty()) {
        ::unlink(socketPath.c_str());
    }
    return 0;
}
