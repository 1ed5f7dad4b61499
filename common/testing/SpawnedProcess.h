#pragma once

// Test support: runs a program of the build as a child of the test, with an
// environment and output log the test chooses, and never leaves it behind:
// the destructor kills and reaps whatever is still running.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace proctest {

struct Environment {
    // Start from the test's own environment; false: only `set`.
    bool inherit = true;
    // Names dropped from the inherited environment.
    std::vector<std::string> remove;
    // NAME=value entries placed ahead of the inherited ones, so they win a lookup.
    std::vector<std::string> set;
};

class SpawnedProcess {
public:
    SpawnedProcess() = default;
    ~SpawnedProcess() { kill(); }
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // `args` excludes the program itself. An empty `log` leaves stdout and
    // stderr with the test; otherwise both go to that file, truncated first.
    bool start(const std::string& program, const std::vector<std::string>& args = {},
               const Environment& environment = {}, const std::string& log = "") {
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> envStrings = environment.set;
        if (environment.inherit) {
            for (char** entry = environ; *entry; ++entry) {
                if (!removed(*entry, environment.remove)) envStrings.emplace_back(*entry);
            }
        }
        std::vector<char*> envp;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!log.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        return pid_ > 0;
    }

    pid_t pid() const { return pid_; }
    // Started and not reaped yet.
    bool running() const { return pid_ > 0; }

    // SIGTERM; the exit status, or -1 when it did not end within `limit`
    // (it is then still running) or ended by a signal.
    int terminate(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto reaped = [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; };
        const auto until = std::chrono::steady_clock::now() + limit;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < until) {
            ended = reaped();
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended && !reaped()) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits at most `limit` for the program to end by itself and reaps it:
    // its exit status, -2 when a signal ended it, empty while it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return std::nullopt;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // SIGKILL and reap; nothing when it is not running.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    static bool removed(std::string_view entry, const std::vector<std::string>& names) {
        for (const auto& name : names) {
            if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
                return true;
            }
        }
        return false;
    }

    pid_t pid_ = -1;
};

}  // namespace proctest
