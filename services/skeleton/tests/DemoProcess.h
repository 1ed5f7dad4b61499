#pragma once

// Test support: the demo service as a child process with a private HOME, its
// log in a file, and helpers to wait for lines and to pick a free port.

#include "common/testing/FreePort.h"
#include "common/testing/Eventually.h"
#include "common/testing/SpawnedProcess.h"
#include "common/testing/TempDir.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace demotest {

class DemoProcess {
public:
    DemoProcess() : log_((home_ / "demo.log").string()) {}

    static std::string program() { return std::string(LV_BINARY_DIR) + "/tests/skeleton_demo_service"; }

    bool start(const std::vector<std::string>& args) {
        proctest::Environment environment;
        environment.set = {"HOME=" + home_.string(), "NO_COLOR=1"};
        return process_.start(program(), args, environment, log_);
    }

    // Runs to the end; the exit status, or -1 when it did not end within `limit`.
    int run(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (!start(args)) return -1;
        return waitExit(limit);
    }

    // Waits for the end without reaping, then lets SpawnedProcess reap it: the
    // exit status, or -1 when it did not end within `limit` or a signal ended it.
    int waitExit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            siginfo_t info{};
            if (::waitid(P_PID, process_.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == process_.pid()) {
                return process_.terminate(std::chrono::seconds(5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    void signal(int number) { ::kill(process_.pid(), number); }
    bool alive() {
        siginfo_t info{};
        return ::waitid(P_PID, process_.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    std::string log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool waitForLine(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) const {
        return veltra::testing::eventually([&] { return log().find(text) != std::string::npos; }, limit,
                                           std::chrono::milliseconds(20));
    }

    const std::filesystem::path& home() const { return home_.path(); }

private:
    veltra::testing::TempDir home_{"skeldemo"};
    std::string log_;
    proctest::SpawnedProcess process_;
};

}  // namespace demotest
