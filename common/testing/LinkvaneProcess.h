#pragma once

// The linkvane program of the build as a child of a test, killed and reaped on
// every path: LinkvaneProcess with HOME in a private directory, a config.json on
// a free REST port and a coprocessor-sim of its own; LinkvaneChild with exactly
// the environment a test gives it, for tests of how the program starts and ends.

#include "common/testing/Eventually.h"
#include "common/testing/FreePort.h"
#include "common/testing/SpawnedProcess.h"
#include "common/testing/TempDir.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltra::testing {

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
        eventually([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(5));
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
        : log_(home / "linkvane.log"), restPort_(restPort != 0 ? restPort : freeLoopbackPort()) {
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
        writeFile(configDir / "config.json",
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
        return process_.running() && eventually([&] { return accepts(); }, limit);
    }
    // SIGTERM; the exit status, or -1 when it did not end within `limit`.
    int terminate(std::chrono::milliseconds limit = std::chrono::seconds(10)) { return process_.terminate(limit); }
    // The exit status once it ended by itself (-2 for a signal); empty while it runs after `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) { return process_.waitForExit(limit); }

    int restPort() const { return restPort_; }
    pid_t pid() const { return process_.pid(); }
    std::string logText() const { return readFile(log_); }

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

// linkvane with exactly `environment` (nothing inherited) and its stdout and
// stderr in one log of its own.
class LinkvaneChild {
public:
    explicit LinkvaneChild(std::vector<std::string> environment) {
        process_.start(std::string(LV_BINARY_DIR) + "/bin/linkvane", {},
                       {.inherit = false, .remove = {}, .set = std::move(environment)}, log_.string());
    }

    // Until `text` shows up in the output, the program ends or the time is up.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        eventually(
            [&] {
                if (!exitStatus_) exitStatus_ = process_.waitForStatus(std::chrono::milliseconds(0));
                return exitStatus_ || this->text().find(text) != std::string::npos;
            },
            limit);
        return this->text().find(text) != std::string::npos;
    }
    // Waits for the end of the program; its wait status, or nothing after `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        if (!exitStatus_) exitStatus_ = process_.waitForStatus(limit);
        return exitStatus_;
    }
    // Started and not reaped yet.
    bool running() const { return process_.running() && !exitStatus_; }
    // SIGTERM, then waits up to `grace` before it kills; true when it ended by itself in time with status 0.
    bool stop(std::chrono::milliseconds grace) {
        if (!running()) return exitStatus_ && WIFEXITED(*exitStatus_) && WEXITSTATUS(*exitStatus_) == 0;
        const bool cleanExit = process_.terminate(grace) == 0;
        process_.kill();
        return cleanExit;
    }
    void send(int signal) const { process_.send(signal); }
    // Everything it wrote so far.
    std::string text() const { return readFile(log_); }
    bool logged(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    TempDir dir_{"linkvane-child"};
    std::filesystem::path log_ = dir_ / "output";
    std::optional<int> exitStatus_;
    proctest::SpawnedProcess process_;
};

}  // namespace veltra::testing
