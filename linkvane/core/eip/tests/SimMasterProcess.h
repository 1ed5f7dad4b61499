#pragma once

// Runs eip-master-sim for a test on an address of its own and kills it on every path.

#include "common/testing/Eventually.h"
#include "common/testing/SpawnedProcess.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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

using veltra::testing::eventually;

class SimMasterProcess {
public:
    // `prefix` runs the simulator through another program (for example ip netns exec NS).
    SimMasterProcess(std::string address, std::vector<std::string> extra = {}, std::vector<std::string> prefix = {})
        : address(std::move(address)), extra(std::move(extra)), prefix(std::move(prefix)) {}

    bool start(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::vector<std::string> args = prefix;
        args.push_back(std::string(LV_BINARY_DIR) + "/bin/eip-master-sim");
        args.insert(args.end(), {"--address", address});
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string program = args.front();
        args.erase(args.begin());
        // Its stdout chatters about every request; its stderr stays with the test.
        if (!process.start(program, args, {}, "/dev/null", proctest::SpawnedProcess::kTestsStderr)) {
            return false;
        }
        if (!prefix.empty()) {
            return true;  // not reachable from here; the caller checks readiness its own way
        }
        return eventually([&] { return running() && tcpAccepts(address, 44818); }, limit, std::chrono::milliseconds(20));
    }

    // Still running; a simulator that ended is reaped.
    bool running() { return process.running() && !process.waitForStatus(std::chrono::milliseconds(0)); }

    // Sends `signal` and waits for the end.
    void kill(int signal) {
        process.send(signal);
        process.waitForStatus(std::chrono::seconds(30));
    }

    const std::string address;

private:
    std::vector<std::string> extra;
    std::vector<std::string> prefix;
    proctest::SpawnedProcess process;
};

}  // namespace eiptest
