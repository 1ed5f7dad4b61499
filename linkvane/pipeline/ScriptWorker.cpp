/*
 * Starts script worker processes, exchanges frames with them over a socket pair and keeps account
 * of the memory allotted to them. A start passes through the registry as a reservation that
 * spawn() turns into a pid or gives back, and reaping the process frees its allotment. Requests go
 * out as one frame, and every answer, the greeting included, comes in through receive(), which
 * leaves the worker ended when it fails. The registry has a mutex of its own; a ScriptWorker has
 * none, so one thread at a time may use it.
 */
#include "linkvane/pipeline/ScriptWorker.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veltra::qevo {

namespace {

constexpr int kChannel = 3;
constexpr std::chrono::milliseconds kStartupLimit{5000};

// Takes the raw status from waitpid, not an exit code: on Linux 9 gives "killed by signal 9" and
// 256 gives "exited with status 1".
std::string describeExit(int status) {
    if (WIFSIGNALED(status)) {
        return fmt::format("killed by signal {}", WTERMSIG(status));
    }
    if (WIFEXITED(status)) {
        return fmt::format("exited with status {}", WEXITSTATUS(status));
    }
    return "ended";
}

}  // namespace

std::string defaultScriptWorkerProgram() {
    constexpr const char* kName = "linkvane-script-worker";
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return kName;
    }
    // Beside linkvane in a build tree; where an installed tree keeps it, relative to bin/.
    const auto directory = self.parent_path();
    for (const auto& candidate :
         {directory / kName, (directory / LV_WORKER_FROM_BIN / kName).lexically_normal(),
          directory.parent_path() / "bin" / kName}) {
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    // No candidate can be executed: the path beside linkvane is returned all the same, so that the
    // failed start names it.
    return (directory / kName).string();
}

std::optional<std::size_t> WorkerRegistry::reserve(std::size_t budgetBytes, std::size_t interpreterBytes) {
    std::lock_guard lock(mutex_);
    std::size_t allotted = 0;
    for (const auto& [pid, bytes] : pids_) {
        allotted += bytes;
    }
    for (const auto bytes : starting_) {
        allotted += bytes;
    }
    // A start needs 6 MiB for the fresh process and at least 1 MiB for its interpreter, so it is
    // refused with less than 7 MiB left.
    if (allotted + kStartingWorkerBytes + kLeastInterpreterBytes > budgetBytes) {
        return std::nullopt;
    }
    // The check above keeps this subtraction from wrapping. With a budget of 64 MiB, 38 MiB
    // allotted and 32 MiB wanted, 26 MiB are left, the interpreter gets 20 and the allotment is
    // 26; the next start is refused.
    const std::size_t interpreter = std::min(interpreterBytes, budgetBytes - allotted - kStartingWorkerBytes);
    starting_.push_back(kStartingWorkerBytes + interpreter);
    return interpreter;
}

void WorkerRegistry::started(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::size_t allotment = kStartingWorkerBytes;
    if (!starting_.empty()) {
        allotment = starting_.front();
        starting_.pop_front();
    }
    pids_.emplace_back(pid, allotment);
}

void WorkerRegistry::cancelled() {
    std::lock_guard lock(mutex_);
    if (!starting_.empty()) {
        starting_.pop_front();
    }
}

void WorkerRegistry::ended(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::erase_if(pids_, [&](const auto& entry) { return entry.first == pid; });
}

int WorkerRegistry::count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(pids_.size() + starting_.size());
}

std::size_t WorkerRegistry::residentBytes() const {
    std::lock_guard lock(mutex_);
    return residentBytesLocked();
}

// The caller holds mutex_. Starts under way have no pid yet and add nothing here, although count()
// includes them.
std::size_t WorkerRegistry::residentBytesLocked() const {
    std::size_t total = 0;
    for (const auto& [pid, allotment] : pids_) {
        total += residentBytesOf(pid);
    }
    return total;
}

std::size_t WorkerRegistry::residentBytesOf(pid_t pid) {
    // statm: size and resident, in pages.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    // "e" sets close-on-exec, so a worker spawned at this moment by another thread does not
    // inherit the file.
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return 0;
    }
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    return read == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// With a registry set, the caller must have reserved the start: each way out settles that
// reservation once, by cancelled() while there is no process and by started() as soon as there is
// one.
std::unique_ptr<ScriptWorker> ScriptWorker::spawn(const ScriptWorkerOptions& options, std::string& error) {
    int pair[2];
    const auto uncount = [&options] {
        if (options.registry != nullptr) {
            options.registry->cancelled();
        }
    };
    // Close-on-exec on both ends keeps other workers from inheriting them; a stray copy of the
    // child end would hold the channel open after its worker died.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        uncount();
        error = fmt::format("cannot create the worker's socket: {}", std::strerror(errno));
        return nullptr;
    }
    // A worker that stops reading must not hold linkvane in a send.
    const timeval sendTimeout{1, 0};
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    // These strings have to live until posix_spawn returns, since argv points into them.
    const std::string addressSpace = std::to_string(options.addressSpaceBytes);
    const std::string luaMemory = std::to_string(options.lua.maxMemoryBytes);
    const std::string instructions = std::to_string(options.lua.maxInstructions);
    const std::string maxResult = std::to_string(options.maxResultBytes);
    std::array<char*, 10> argv{const_cast<char*>(options.program.c_str()),
                               const_cast<char*>("--address-space"), const_cast<char*>(addressSpace.c_str()),
                               const_cast<char*>("--lua-memory"),    const_cast<char*>(luaMemory.c_str()),
                               const_cast<char*>("--lua-instructions"), const_cast<char*>(instructions.c_str()),
                               const_cast<char*>("--max-result"),    const_cast<char*>(maxResult.c_str()),
                               nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The child end becomes descriptor 3 (dup2 clears close-on-exec on the copy).
    posix_spawn_file_actions_adddup2(&actions, pair[1], kChannel);
    // linkvane blocks its shutdown signals in every thread; the worker must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // An ignored signal stays ignored across exec, so these two are put back to their default
    // action.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, hence strerror(spawned)
    // below.
    const int spawned = ::posix_spawn(&pid, options.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        uncount();
        error = fmt::format("cannot start {}: {}", options.program, std::strerror(spawned));
        return nullptr;
    }
    if (options.registry != nullptr) {
        options.registry->started(pid);
    }
    // From here the object owns process and socket: a return without it kills and reaps the worker
    // and frees its allotment.
    std::unique_ptr<ScriptWorker> worker(new ScriptWorker(pid, pair[0], options.registry));
    // Starting the program is not the script's time: it has a bound of its own.
    nlohmann::json ready;
    if (!worker->receive(ready, kStartupLimit, error) || !ready.value("ready", false)) {
        error = fmt::format("{} did not start: {}", options.program, error.empty() ? "no greeting" : error);
        return nullptr;
    }
    return worker;
}

ScriptWorker::~ScriptWorker() { end(); }

std::string ScriptWorker::end() {
    // Already reaped: the descriptor is closed and the pid may belong to another process, so
    // neither may be touched again.
    if (pid_ <= 0) {
        return "ended";
    }
    ::close(fd_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped();
    return describeExit(status);
}

// Expects the process waited for and the socket closed; the registry must hear the pid before it
// is cleared.
void ScriptWorker::reaped() {
    if (registry_ != nullptr) {
        registry_->ended(pid_);
    }
    pid_ = -1;
    fd_ = -1;
}

bool ScriptWorker::receive(nlohmann::json& reply, std::chrono::milliseconds deadline, std::string& error) {
    using Result = scriptwire::FrameReader::Result;
    const auto result = reader_.read(reply, std::chrono::steady_clock::now() + deadline);
    if (result == Result::Frame) {
        return true;
    }
    if (result == Result::Timeout) {
        // A late answer would be taken for the reply to the next request, so the worker cannot be
        // kept.
        end();
        error = fmt::format("no answer within {} ms; the script worker was ended", deadline.count());
    } else if (result == Result::Closed) {
        // Give the process a moment to be reaped with its real cause of death.
        int status = 0;
        pid_t finished = 0;
        // Up to 50 polls 2 ms apart, about 100 ms in all; 0 means the process still runs.
        for (int i = 0; i < 50 && (finished = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
            ::usleep(2000);
        }
        // Already waited for, so end() must not run: it would signal a pid the kernel may have
        // given to another process.
        if (finished == pid_) {
            ::close(fd_);
            reaped();
            error = fmt::format("the script worker {}", describeExit(status));
        } else {
            error = fmt::format("the script worker closed its channel and was ended ({})", end());
        }
    } else {
        error = fmt::format("the script worker sent a broken frame and was ended ({})", end());
    }
    return false;
}

ScriptWorker::LoadResult ScriptWorker::load(const std::string& script, std::chrono::milliseconds deadline) {
    LoadResult result;
    if (ended()) {
        result.error = "the script worker is not running";
        return result;
    }
    nlohmann::json reply;
    if (!scriptwire::writeFrame(fd_, {{"op", "load"}, {"script", script}})) {
        result.error = fmt::format("cannot send the script to its worker ({})", end());
        return result;
    }
    if (!receive(reply, deadline, result.error)) {
        return result;
    }
    // A script that fails to load still counts as answered, and its worker stays alive.
    result.answered = true;
    result.loaded = reply.value("ok", false);
    result.hasTransform = reply.value("transform", false);
    if (!result.loaded) {
        result.error = reply.value("error", std::string("unknown error"));
    }
    return result;
}

bool ScriptWorker::call(const nlohmann::json& request, std::size_t items, std::chrono::milliseconds deadline,
                        const std::function<bool(const nlohmann::json&)>& onReply, std::string& error) {
    if (ended()) {
        error = "the script worker is not running";
        return false;
    }
    if (!scriptwire::writeFrame(fd_, request)) {
        error = fmt::format("cannot send measurements to the script worker ({})", end());
        return false;
    }
    // `items` must match the items in the request, as one reply is awaited for each. The deadline
    // starts anew every time: 3 items at 200 ms may take 600 ms.
    for (std::size_t i = 0; i < items; ++i) {
        nlohmann::json reply;
        if (!receive(reply, deadline, error)) {
            return false;
        }
        if (!onReply(reply)) {
            end();  // the replies still to come would answer a request nobody waits for
            // The empty error tells the caller that it stopped the call itself.
            error.clear();
            return false;
        }
    }
    return true;
}

}  // namespace veltra::qevo
