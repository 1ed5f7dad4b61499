/*
 * Carries a service program from its banner to its shutdown. A signal handler passes signal
 * numbers through a process-wide pipe to the thread of a SignalCanceller, which cancels the shared
 * Context. Background tasks hold a copy of that Context and are expected to return once it is
 * cancelled; BackgroundTasks joins them, or lets go of the late ones after a limit.
 */
#include "services/skeleton/Process.h"

#include "common/buildinfo/BuildInfo.h"
#include "services/skeleton/Log.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace skeleton {

void logBanner(const std::string& programName, int argc, char** argv) {
    // The loader's rule: -h or --help anywhere before "--".
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // What follows "--" is no option, so "-- -h" still logs the banner.
        if (arg == "--") {
            break;
        }
        if (arg == "-h" || arg == "--help") {
            return;
        }
    }
    log::routeLibraryLogs();
    log::info("{} v{} (BuildGitBranch: {} BuildCommitHash: {} BuildID: {}) starting...", programName,
              buildinfo::getVersion(), buildinfo::getGitBranch(), buildinfo::getGitCommit(),
              buildinfo::getBuildNumber());
}

int initFailed(const std::string& reason) {
    std::vector<log::Field> fields;
    if (!reason.empty()) fields.push_back(log::err(reason));
    log::with(std::move(fields)).warn("could not init app. quitting");
    return 1;
}

Context::Context() : state_(std::make_shared<State>()) {}

// The flag is set under the mutex, so a waiter that has just tested it cannot miss the wake-up.
void Context::cancel() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->changed.notify_all();
}

bool Context::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

void Context::wait() const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->cancelled; });
}

// Works as a sleep that cancelling cuts short. It gives the flag's state at the end, and returns
// true at once when already cancelled.
bool Context::waitFor(std::chrono::nanoseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->cancelled; });
}

namespace {

// The handlers only write the signal's number into this pipe; the watcher
// thread does everything else. Handlers (unlike an ignored or blocked signal)
// are reset when a child program is executed, so children start with the
// usual signal behaviour.
int signalPipe[2] = {-1, -1};

// May interrupt any code, so it keeps to write(), which is allowed in a handler, and restores
// errno for the interrupted code. With the pipe full, the number is dropped instead of blocking.
void onSignal(int signal) {
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto written = ::write(signalPipe[1], &number, 1);
    errno = saved;
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Made before the handlers are set, so they find a valid descriptor. O_NONBLOCK also lets
        // the readers empty the pipe without hanging.
        if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            log::fatal("cannot create the signal pipe");
        }
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // Lets interrupted calls such as read() resume in other threads. poll() is not resumed,
        // hence the EINTR test in watch().
        action.sa_flags = SA_RESTART;
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            ::sigaction(signal, &action, nullptr);
        }
    });
}

std::string signalName(int signal) {
    switch (signal) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return "signal " + std::to_string(signal);
    }
}

}  // namespace

SignalCanceller::SignalCanceller(Context context) : context_(std::move(context)) {
    installHandlers();
    // Signals that arrived while no one was watching are old news.
    unsigned char drop[64];
    // Ends when the empty pipe makes read() return -1. The handlers outlast a SignalCanceller, so
    // numbers can gather here between two of them.
    while (::read(signalPipe[0], drop, sizeof drop) > 0) {
    }
    // Must exist before the thread starts, as watch() polls it.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { watch(); });
}

// The write wakes poll() and ends watch(). The descriptor is closed after the join, so the thread
// cannot poll a number already reused.
SignalCanceller::~SignalCanceller() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(stopFd_);
}

void SignalCanceller::watch() {
    bool cancelled = false;
    while (true) {
        pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // A stop goes before signals still in the pipe.
        if (n < 0 || fds[1].revents != 0) return;
        unsigned char numbers[16];
        ssize_t got = ::read(signalPipe[0], numbers, sizeof numbers);
        for (ssize_t i = 0; i < got; ++i) {
            int signal = numbers[i];
            // Later numbers are read and dropped, which keeps the pipe from filling. For SIGHUP
            // followed by SIGTERM, the first is skipped and the second cancels.
            if (signal == SIGHUP || cancelled) continue;
            log::debug("system call: {}", signalName(signal));
            cancelled = true;
            context_.cancel();
        }
    }
}

// Joins without a limit, so a task must watch its Context. After waitAll() the list is empty and
// nothing is left to join.
BackgroundTasks::~BackgroundTasks() {
    for (auto& task : tasks_) {
        if (task.thread.joinable()) task.thread.join();
    }
}

// The thread holds copies of the shared pointers and the Context but not `this`, so it can outlive
// this object. The task must not let an exception out, which would end the process.
void BackgroundTasks::start(std::function<void(const Context&)> task) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([progress = progress_, task = std::move(task), done, context = context_] {
                          task(context);
                          {
                              // Held so that the flag cannot change between waitAll()'s test and
                              // its sleep, which would lose the wake-up.
                              std::lock_guard lock(progress->mutex);
                              done->store(true);
                          }
                          progress->ended.notify_all();
                      }),
                      done});
}

bool BackgroundTasks::waitAll(std::chrono::nanoseconds limit) {
    bool all;
    {
        std::unique_lock lock(progress_->mutex);
        // Without tasks the test holds at once and the result is true.
        all = progress_->ended.wait_for(lock, limit, [&] {
            for (const auto& task : tasks_) {
                if (!task.done->load()) return false;
            }
            return true;
        });
    }
    for (auto& task : tasks_) {
        // Asks again, as a task may have ended since the wait gave up: it is joined, though the
        // result stays false.
        if (task.done->load()) {
            task.thread.join();
        } else {
            // Destroying a thread that is neither joined nor detached would terminate the process.
            task.thread.detach();
        }
    }
    tasks_.clear();
    return all;
}

}  // namespace skeleton
