/*
 * Starts a child with posix_spawnp and tracks it through one field, pid_, which is positive from a
 * successful start until the child is reaped. start() prepares arguments, environment,
 * redirections and signal mask. The waiting methods poll waitpid with WNOHANG, so they can give up
 * at a deadline and leave the child running. Whichever method reaps the child sets pid_ back to
 * -1, so its wait status can be collected at most once.
 */
#include "common/testing/SpawnedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <thread>

extern char** environ;

namespace proctest {

namespace {

bool removed(std::string_view entry, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        // The '=' check keeps longer names apart: for "HOME", the entry "HOME=/root" matches, but
        // "HOMEDIR=/x" has 'D' at index 4 and stays.
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            return true;
        }
    }
    return false;
}

}  // namespace

bool SpawnedProcess::start(const std::string& program, const std::vector<std::string>& args,
                           const Environment& environment, const std::string& log, const std::string& errorLog) {
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // These pointers refer into argStrings, which must not grow from here on: a reallocation would
    // leave them dangling.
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
        if (errorLog.empty()) {
            // File actions run in the order added, so stdout is already the log here; sharing one
            // open file keeps the two streams from overwriting each other.
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
    }
    if (!errorLog.empty() && errorLog != kTestsStderr) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // Tests that wait for signals block them on their threads; the child must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (::posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid_ > 0;
}

int SpawnedProcess::terminate(std::chrono::milliseconds limit) {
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
    // One last look catches a child that ended during the final sleep, and gives a zero limit its
    // single check.
    if (!ended && !reaped()) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> SpawnedProcess::waitForStatus(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        // Tested after waitpid, so a limit of 0 still polls once without sleeping.
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> SpawnedProcess::waitForExit(std::chrono::milliseconds limit) {
    const std::optional<int> status = waitForStatus(limit);
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -2;
}

void SpawnedProcess::send(int signal) const {
    // The guard matters because kill() with pid -1 would signal every process the test may signal.
    if (pid_ > 0) ::kill(pid_, signal);
}

void SpawnedProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace proctest
