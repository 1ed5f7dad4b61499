#pragma once

// The process frame of a service program: start banner, root context,
// signals, background tasks and the end of main.
//
//   int main(int argc, char** argv) {
//       skeleton::logBanner("appwarden", argc, argv);
//       Config config = NewConfig(argc, argv);
//       skeleton::log::setLevel(config.Logging.Level);
//       std::string error;
//       auto app = InitApp(config, error);       // first step: skeleton::SignalCanceller
//       if (!app) return skeleton::initFailed(error);
//       app->Run();
//       return 0;
//   }
//
// SIGINT and SIGTERM both cancel the root context (service managers stop
// with SIGTERM, and the orderly shutdown must not be skipped then); SIGHUP is
// ignored; later signals are ignored too, the shutdown already being under way.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skeleton {

// Logs "<name> v<version> (BuildGitBranch: <branch> BuildCommitHash: <commit> BuildID: <build>)
// starting..." with the build's values; nothing when the command line asks for the help, which
// the config loader then prints before anything else.
void logBanner(const std::string& programName, int argc, char** argv);

// Logs at warn "could not init app. quitting" (with the reason) and gives the exit status: 1.
int initFailed(const std::string& reason);

// A cancellation shared by every copy: the root context of the process.
// Cancelling is safe from any thread, and more than once.
class Context {
public:
    Context();

    void cancel() const;
    bool cancelled() const;
    // Blocks until cancelled.
    void wait() const;
    // True when cancelled within `limit`.
    bool waitFor(std::chrono::nanoseconds limit) const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
    };
    std::shared_ptr<State> state_;
};

// Cancels `context` on the first SIGINT or SIGTERM, logging "system call: interrupt"
// (or "terminated") at debug. One at a time per process; the destructor stops watching.
class SignalCanceller {
public:
    explicit SignalCanceller(Context context);
    ~SignalCanceller();
    SignalCanceller(const SignalCanceller&) = delete;
    SignalCanceller& operator=(const SignalCanceller&) = delete;

private:
    void watch();

    Context context_;
    int stopFd_ = -1;
    std::thread thread_;
};

// Tasks that run beside main and end when the context they are given is cancelled.
class BackgroundTasks {
public:
    explicit BackgroundTasks(Context context) : context_(std::move(context)) {}
    // Waits for every task (they end with the context).
    ~BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    void start(std::function<void(const Context&)> task);
    // Not thread-safe: start and wait from one thread (main).
    // True when every task has ended within `limit`. Tasks that have not are left
    // running (and no longer waited for), so the caller can end the process.
    bool waitAll(std::chrono::nanoseconds limit);

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Shared with the tasks, since one left running may outlive this object.
    struct Progress {
        std::mutex mutex;
        std::condition_variable ended;
    };
    Context context_;
    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
    std::vector<Task> tasks_;
};

}  // namespace skeleton
