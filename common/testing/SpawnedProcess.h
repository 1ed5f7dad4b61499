#pragma once

// Test support: runs a program as a child of the test, with an environment and
// output log the test chooses, and never leaves it behind: the destructor kills
// and reaps whatever is still running. The one way tests start a child that
// runs beside them (a command run to its end goes through proc::run).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

    // `errorLog` value that leaves stderr with the test while stdout goes to `log`.
    static inline const std::string kTestsStderr = "<the test's stderr>";

    // `args` excludes the program itself; a `program` without a slash is looked up
    // on PATH. An empty `log` leaves stdout and stderr with the test; otherwise both
    // go to that file, truncated first, unless `errorLog` names another file for
    // stderr (or is kTestsStderr). The child starts with no signal blocked, whatever
    // the test's thread blocks.
    bool start(const std::string& program, const std::vector<std::string>& args = {},
               const Environment& environment = {}, const std::string& log = "", const std::string& errorLog = "");

    pid_t pid() const { return pid_; }
    // Started and not reaped yet.
    bool running() const { return pid_ > 0; }

    // SIGTERM; the exit status, or -1 when it did not end within `limit`
    // (it is then still running) or ended by a signal.
    int terminate(std::chrono::milliseconds limit);
    // Waits at most `limit` for the program to end by itself and reaps it:
    // its exit status, -2 when a signal ended it, empty while it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    // Like waitForExit(), with the raw wait status (WIFSIGNALED and the rest apply).
    std::optional<int> waitForStatus(std::chrono::milliseconds limit);
    // Sends `signal`; nothing when it is not running.
    void send(int signal) const;
    // SIGKILL and reap; nothing when it is not running.
    void kill();

private:
    pid_t pid_ = -1;
};

}  // namespace proctest
