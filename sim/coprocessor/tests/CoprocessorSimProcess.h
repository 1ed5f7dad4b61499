/*
 * Starts a coprocessor-sim child on a socket in its own temporary directory and sends it JSON
 * commands over one connected descriptor. The constructor and `restart` share one launch path,
 * which returns only once a connection to the socket succeeds, so commands can follow at once.
 * Status queries and polling both go through `control`; after `crash` there is no open descriptor
 * until `restart` has made a new one.
 */
#pragma once

// Test helper: runs build/bin/coprocessor-sim on a private socket and talks to
// its control channel. The process is ended on every path by the destructor.

#include "common/coprocessor/SimWire.h"
#include "common/testing/SpawnedProcess.h"
#include "common/testing/TempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace veltra::sim::testing {

class CoprocessorSimProcess {
public:
    explicit CoprocessorSimProcess(const std::string& devicesFile = "", const std::vector<std::string>& extraArgs = {})
        : devicesFile_(devicesFile), extraArgs_(extraArgs) {
        socket_ = dir_.file("coprocessor.sock");
        launch();
    }

    // Ends the simulator without warning, as a co-processor that browns out.
    void crash() {
        if (control_ >= 0) ::close(control_);
        // Reset so that the destructor does not close the same descriptor a second time.
        control_ = -1;
        process_.kill();
    }
    // A fresh simulator on the same socket, after `crash`.
    void restart() { launch(); }

    ~CoprocessorSimProcess() {
        if (control_ >= 0) ::close(control_);
        stopProcess();
    }

    // A copy would hold the same control descriptor and close it a second time.
    CoprocessorSimProcess(const CoprocessorSimProcess&) = delete;
    CoprocessorSimProcess& operator=(const CoprocessorSimProcess&) = delete;

    const std::string& socketPath() const { return socket_; }
    pid_t pid() const { return process_.pid(); }

    nlohmann::json control(const nlohmann::json& command) {
        const std::string text = command.dump();
        hw::simwire::Message reply;
        // A failed exchange is reported as an object whose one member is `error`, not as an
        // exception.
        if (!hw::simwire::roundTrip(control_, {hw::simwire::MessageType::Control, {text.begin(), text.end()}}, reply)) {
            return {{"error", "control channel lost"}};
        }
        return nlohmann::json::parse(reply.payload.begin(), reply.payload.end());
    }

    // Ports count from 1 here and from 0 in the status array. After a lost channel the reply has
    // no `ports`, and the subscripts on the non-const json then yield null.
    nlohmann::json port(int number) { return control({{"cmd", "status"}})["ports"][number - 1]; }

    // Polls the simulator's status until `ready` holds or `timeout` passes.
    bool waitFor(const std::function<bool(const nlohmann::json&)>& ready,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // `ready` may be handed the error object from `control`, so it must cope with absent
            // keys. A zero timeout returns false without polling at all.
            if (ready(control({{"cmd", "status"}}))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    void launch() {
        const std::string program = std::string(LV_BINARY_DIR) + "/bin/coprocessor-sim";
        std::vector<std::string> args{"--socket", socket_};
        if (!devicesFile_.empty()) {
            args.push_back("--devices");
            args.push_back(devicesFile_);
        }
        args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
        if (!process_.start(program, args)) {
            throw std::runtime_error("cannot start " + program);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Connecting fails until the child listens on the socket, so early failures are expected
        // and retried every 10 ms.
        while ((control_ = hw::simwire::connectUnixSocket(socket_)) < 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                // When the constructor called this, the throw below means the destructor never
                // runs, so the child is ended here.
                stopProcess();
                throw std::runtime_error("coprocessor-sim did not come up");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }


    // SIGTERM for an orderly end; killed when that takes longer than 2 s.
    void stopProcess() {
        if (process_.terminate(std::chrono::seconds(2)) == -1) process_.kill();
    }

    std::string devicesFile_;
    std::vector<std::string> extraArgs_;
    ::veltra::testing::TempDir dir_{"cpsim"};
    std::string socket_;
    proctest::SpawnedProcess process_;
    int control_ = -1;
};

}  // namespace veltra::sim::testing
