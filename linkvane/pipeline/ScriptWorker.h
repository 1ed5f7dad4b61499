#pragma once

#include "linkvane/pipeline/LuaState.h"
#include "linkvane/pipeline/ScriptWire.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace veltra::qevo {

// How a script worker process is started and confined.
struct ScriptWorkerOptions {
    std::string program;                 // path of linkvane-script-worker
    std::size_t addressSpaceBytes = 0;   // RLIMIT_AS of the worker; 0: none
    LuaLimits lua;                       // the interpreter's own limits inside the worker
    // A counter of running workers: the caller counts a worker in before it
    // spawns it, the worker counts itself out when its process has ended (also
    // when it could not be started).
    std::atomic<int>* running = nullptr;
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
    // when the worker failed on the way (`error` says why); replies already
    // handed over stay valid.
    bool call(const nlohmann::json& request, std::size_t items, std::chrono::milliseconds deadline,
              const std::function<void(const nlohmann::json&)>& onReply, std::string& error);

    bool ended() const { return pid_ <= 0; }
    pid_t pid() const { return pid_; }

private:
    ScriptWorker(pid_t pid, int fd, std::atomic<int>* running) : pid_(pid), fd_(fd), reader_(fd), running_(running) {}
    void reaped();
    // Kills and reaps the process; returns how it ended, for the log.
    std::string end();
    bool receive(nlohmann::json& reply, std::chrono::milliseconds deadline, std::string& error);

    pid_t pid_;
    int fd_;
    scriptwire::FrameReader reader_;
    std::atomic<int>* running_;
};

}  // namespace veltra::qevo
