#pragma once

// Test support: the demo service as a child process with a private HOME, its
// log in a file, and helpers to wait for lines and to pick a free port.

#include "common/testing/FreePort.h"
#include "common/testing/SpawnedProcess.h"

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
    DemoProcess() {
        home_ = std::filesystem::temp_directory_path() / ("skeldemo-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(home_);
        log_ = (home_ / "demo.log").string();
    }
    ~DemoProcess() {
        process_.kill();
        std::filesystem::remove_all(home_);
    }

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
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    const std::filesystem::path& home() const { return home_; }

private:
    std::filesystem::path home_;
    std::string log_;
    proctest::SpawnedProcess process_;
};

}  // namespace demotest
