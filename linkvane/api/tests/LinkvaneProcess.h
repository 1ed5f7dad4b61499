#pragma once

// Runs the linkvane program for a test with HOME in a private directory, a
// config.json on a free REST port, and kills it on every path.

#include "common/testing/FreePort.h"
#include "common/fs/ReadFile.h"
#include "common/fs/WriteFile.h"
#include "common/testing/SpawnedProcess.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace apitest {

template <typename Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

inline std::string brokerUrl() {
    const char* url = std::getenv("LV_MQTT_BROKER");
    return url && *url ? url : "tcp://127.0.0.1:2883";
}

// `program` with `args`, or the launcher's first word with the rest, the program and its args.
inline std::pair<std::string, std::vector<std::string>> launched(const std::vector<std::string>& launcher,
                                                                 const std::string& program,
                                                                 std::vector<std::string> args) {
    if (launcher.empty()) {
        return {program, std::move(args)};
    }
    std::vector<std::string> all(launcher.begin() + 1, launcher.end());
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    return {launcher.front(), std::move(all)};
}

// coprocessor-sim on a socket of its own: the on-board master's devices.
class CoprocessorSim {
public:
    // `launcher`: a command line the program is started through (e.g. setpriv with its options).
    explicit CoprocessorSim(const std::filesystem::path& dir, const std::vector<std::string>& launcher = {})
        : socket_((dir / "coprocessor.sock").string()) {
        auto [program, args] = launched(launcher, std::string(LV_BINARY_DIR) + "/bin/coprocessor-sim", {"--socket", socket_});
        process_.start(program, args, {}, (dir / "coprocessor-sim.log").string());
        waitFor([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(5));
    }
    const std::string& socket() const { return socket_; }

private:
    std::string socket_;
    proctest::SpawnedProcess process_;
};

class LinkvaneProcess {
public:
    // `environment` adds NAME=value entries to the test's own environment;
    // `restPort` 0 picks a free port.
    // The on-board master talks to a coprocessor-sim of its own; with
    // `withSimIodds` the store starts with the simulated devices' IODDs.
    // `simSocket` names a coprocessor-sim the test runs itself; empty: one of our own.
    // `launcher`: a command line both programs are started through.
    LinkvaneProcess(const std::filesystem::path& home, std::vector<std::string> environment = {}, int restPort = 0,
                    bool withSimIodds = false, const std::string& simSocket = "",
                    const std::vector<std::string>& launcher = {})
        : log_(home / "linkvane.log"), restPort_(restPort != 0 ? restPort : veltra::testing::freeLoopbackPort()) {
        if (simSocket.empty()) {
            sim_ = std::make_unique<CoprocessorSim>(home, launcher);
        }
        auto configDir = home / ".config/linkvane";
        std::filesystem::create_directories(configDir / "iodds");
        if (withSimIodds) {
            std::filesystem::copy(std::filesystem::path(LV_SOURCE_DIR) / "sim/iodds", configDir / "iodds",
                                  std::filesystem::copy_options::recursive);
        }
        environment.push_back("IOL_COPROCESSOR_SIM=" + (sim_ ? sim_->socket() : simSocket));
        fsutil::writeFileAtomically(configDir / "config.json",
                                    nlohmann::json{{"loglevel", "debug"},
                                                   {"mqttBrokerUrl", brokerUrl()},
                                                   {"mqttInterval", 250},
                                                   {"productInfo", (home / "product-info.json").string()},
                                                   {"restIp", "127.0.0.1"},
                                                   {"restPort", restPort_}}
                                        .dump(2));
        environment.push_back("HOME=" + home.string());
        auto [program, args] = launched(launcher, std::string(LV_BINARY_DIR) + "/bin/linkvane", {});
        process_.start(program, args, {.inherit = true, .remove = {"HOME"}, .set = std::move(environment)},
                       log_.string());
    }

    // True once the REST port answers.
    bool waitUntilServing(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return process_.running() && waitFor([&] { return accepts(); }, limit);
    }
    // SIGTERM; the exit status, or -1 when it did not end within `limit`.
    int terminate(std::chrono::milliseconds limit = std::chrono::seconds(10)) { return process_.terminate(limit); }
    // The exit status once it ended by itself (-2 for a signal); empty while it runs after `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) { return process_.waitForExit(limit); }

    int restPort() const { return restPort_; }
    pid_t pid() const { return process_.pid(); }
    std::string logText() const { return fsutil::readWholeFile(log_).value_or(""); }

private:
    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<std::uint16_t>(restPort_));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
        ::close(fd);
        return ok;
    }

    std::unique_ptr<CoprocessorSim> sim_;
    std::filesystem::path log_;
    int restPort_;
    proctest::SpawnedProcess process_;
};

}  // namespace apitest
