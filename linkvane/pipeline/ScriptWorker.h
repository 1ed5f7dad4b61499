#pragma once

#include "linkvane/pipeline/LuaState.h"
#include "linkvane/pipeline/ScriptWire.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace veltra::qevo {

// The worker processes alive, and the memory they may hold. Each worker is
// allotted what it may hold when it starts: the memory a fresh worker holds
// plus the limit its interpreter is given, taken from what the budget has
// left after the allotments of the others. The allotments never pass the
// budget, so neither do the workers together, however their scripts grow.
class WorkerRegistry {
public:
    // Resident memory of a worker that has just started (the program and an
    // interpreter state, measured at about 3 MiB), part of every allotment.
    static constexpr std::size_t kStartingWorkerBytes = 6u * 1024u * 1024u;
    // A worker whose interpreter could not get this much is not started.
    static constexpr std::size_t kLeastInterpreterBytes = 1u * 1024u * 1024u;

    // Reserves the start of one worker whose interpreter wants `interpreterBytes`:
    // the interpreter limit it is allotted (less when the budget has less left),
    // or nothing when `budgetBytes` leaves no room for another worker.
    std::optional<std::size_t> reserve(std::size_t budgetBytes, std::size_t interpreterBytes);
    // The reserved start became process `pid`, or did not happen (in the order reserved).
    void started(pid_t pid);
    void cancelled();
    // The process `pid` has been reaped.
    void ended(pid_t pid);

    int count() const;
    // What the workers hold resident now, in bytes.
    std::size_t residentBytes() const;
    static std::size_t residentBytesOf(pid_t pid);

private:
    std::size_t residentBytesLocked() const;

    mutable std::mutex mutex_;
    std::vector<std::pair<pid_t, std::size_t>> pids_;  // with each worker's allotment
    std::deque<std::size_t> starting_;                  // allotments of the starts under way
};

// How a script worker process is started and confined.
struct ScriptWorkerOptions {
    std::string program;                 // path of linkvane-script-worker
    std::size_t addressSpaceBytes = 0;   // RLIMIT_AS of the worker; 0: none
    LuaLimits lua;                       // the interpreter's own limits inside the worker
    std::size_t maxResultBytes = 0;      // bound of one call's encoded result; 0: none
    // Where the caller reserved the start (WorkerRegistry::reserve); the worker
    // tells it when its process has started and when it has ended.
    WorkerRegistry* registry = nullptr;
};

// The path of the worker program beside the running executable (or in the
// "bin" directory next to it, where the build puts programs while tests and
// benchmarks run from their own directories).
std::string defaultScriptWorkerProgram();

// One running linkvane-script-worker, seen from linkvane. Every exchange has a
// deadline; an exchange that misses it, or a worker that dies, leaves the
// object ended (the process is killed and reaped) and says why.
class ScriptWorker {
public:
    static std::unique_ptr<ScriptWorker> spawn(const ScriptWorkerOptions& options, std::string& error);
    ~ScriptWorker();
    ScriptWorker(const ScriptWorker&) = delete;
    ScriptWorker& operator=(const ScriptWorker&) = delete;

    struct LoadResult {
        bool answered = false;      // false: the worker failed, see `error`
        bool loaded = false;        // the script ran without error
        bool hasTransform = false;
        std::string error;          // the interpreter's error, or why the worker failed
    };
    LoadResult load(const std::string& script, std::chrono::milliseconds deadline);

    // Sends one call request of `items` measurements and hands each reply to
    // `onReply` as it comes, each within `deadline` of the one before. False
    // when the worker failed on the way (`error` says why), or when `onReply`
    // answered false (the worker is then ended, `error` empty); replies already
    // handed over stay valid.
    bool call(const nlohmann::json& request, std::size_t items, std::chrono::milliseconds deadline,
              const std::function<bool(const nlohmann::json&)>& onReply, std::string& error);

    bool ended() const { return pid_ <= 0; }
    pid_t pid() const { return pid_; }

private:
    ScriptWorker(pid_t pid, int fd, WorkerRegistry* registry) : pid_(pid), fd_(fd), reader_(fd), registry_(registry) {}
    void reaped();
    // Kills and reaps the process; returns how it ended, for the log.
    std::string end();
    bool receive(nlohmann::json& reply, std::chrono::milliseconds deadline, std::string& error);

    pid_t pid_;
    int fd_;
    scriptwire::FrameReader reader_;
    WorkerRegistry* registry_;
};

}  // namespace veltra::qevo
