/*
 * Spawns a simulator binary, polls until it accepts TCP connections, and reaps it when it ends.
 * The process id ties the methods together: it is positive only while a child is left to reap, and
 * goes back to -1 once spawning fails or the child has been collected. A test calls start() first;
 * the destructor then ends whatever is still running. The free helpers also serve tests that do
 * their own readiness check.
 */
#pragma once

// Runs eip-master-sim for a test on an address of its own and kills it on every path.

#include "linkvane/core/tests/Eventually.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace eiptest {

// A loopback address nobody else in this run is likely to use (tests run in parallel).
inline std::string uniqueLoopbackAddress() {
    // Seeded once per process; mixing in the process id separates parallel test processes even if
    // random_device gave them equal values.
    static std::mt19937 generator{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
    std::uniform_int_distribution<int> octet(1, 254);
    return "127." + std::to_string(octet(generator)) + "." + std::to_string(octet(generator)) + "." +
           std::to_string(octet(generator));
}

inline bool tcpAccepts(const std::string& address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return ok;
}

inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit) {
    return lvtest::eventually(predicate, limit, std::chrono::milliseconds(20));
}

class SimMasterProcess {
public:
    // `prefix` runs the simulator through another program (for example ip netns exec NS).
    SimMasterProcess(std::string address, std::vector<std::string> extra = {}, std::vector<std::string> prefix = {})
        : address(std::move(address)), extra(std::move(extra)), prefix(std::move(prefix)) {}
    ~SimMasterProcess() { kill(SIGKILL); }

    bool start(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::vector<std::string> args = prefix;
        args.push_back(std::string(LV_BINARY_DIR) + "/bin/eip-master-sim");
        args.insert(args.end(), {"--address", address});
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must stay unchanged until the spawn
        // has returned.
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid = -1;
            return false;
        }
        if (!prefix.empty()) {
            return true;  // not reachable from here; the caller checks readiness its own way
        }
        // running() is asked first, so a simulator that has exited is not reported ready because
        // something else answers on that port.
        return waitUntil([&] { return running() && tcpAccepts(address, 44818); }, limit);
    }

    bool running() {
        if (pid <= 0) {
            return false;
        }
        int status = 0;
        // With WNOHANG the result is 0 while the child runs. Once it is reaped its id may be
        // reused, so it is forgotten here; otherwise kill() could signal an unrelated process.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        return true;
    }

    void kill(int signal) {
        if (pid > 0) {
            ::kill(pid, signal);
            // Waits for the child to end, which leaves no zombie and makes its address free for a
            // restart.
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }

    const std::string address;

private:
    std::vector<std::string> extra;
    std::vector<std::string> prefix;
    pid_t pid = -1;
};

}  // namespace eiptest
