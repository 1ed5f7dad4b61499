#pragma once

// Runs build/bin/sysdeck on a temporary system root with the fake commands
// first on PATH, its log in a file of the tree. Never leaves it behind.

#include "common/testing/SpawnedProcess.h"
#include "sysdeck/tests/support/LogFile.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sysdecktest {

inline std::string sysdeckProgram() {
    const char* bin = std::getenv("LV_BIN_DIR");
    return std::string(bin && *bin ? bin : LV_BINARY_DIR "/bin") + "/sysdeck";
}

class SysdeckProcess {
public:
    // `root`: the tree that stands for "/"; `path`: PATH for the program.
    // `wrapper`: a program and its arguments that start sysdeck (given as the
    // arguments that follow), for example in a namespace of its own.
    bool start(const std::vector<std::string>& args, const std::string& root, const std::string& path,
               const std::string& log, const std::vector<std::string>& wrapper = {}) {
        log_ = log;
        proctest::Environment environment;
        environment.set = {"SYSDECK_ROOT=" + root, "PATH=" + path};
        environment.remove = {"SYSDECK_ROOT", "PATH"};
        if (wrapper.empty()) {
            return process_.start(sysdeckProgram(), args, environment, log);
        }
        std::vector<std::string> wrapped(wrapper.begin() + 1, wrapper.end());
        wrapped.push_back(sysdeckProgram());
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return process_.start(wrapper.front(), wrapped, environment, log);
    }

    pid_t pid() const { return process_.pid(); }
    const std::string& logFile() const { return log_; }
    std::string log() const { return readLog(log_); }
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return waitForLogText(log_, text, limit);
    }

    void signal(int number) {
        if (process_.pid() > 0) ::kill(process_.pid(), number);
    }

    // The exit status once it has ended by itself within `limit`; -2 when a
    // signal ended it; empty while it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) { return process_.waitForExit(limit); }

private:
    proctest::SpawnedProcess process_;
    std::string log_;
};

}  // namespace sysdecktest
