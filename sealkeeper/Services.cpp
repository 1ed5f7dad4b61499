#include "sealkeeper/Services.h"

#include "common/threads/FinishingThreads.h"
#include "services/skeleton/Log.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace sealkeeper {

namespace {

// Call it straight after the failing call, before anything else can change errno.
std::string errnoText() { return std::strerror(errno); }

bool fillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit as well: with the 108 bytes Linux provides, the longest
    // accepted path has 107.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

// Blocks until the other side has taken the hand-over or given up, so the service thread does not
// return before take() has had its answer.
void ShutdownHandOver::handOver() {
    std::unique_lock lock(mutex_);
    offered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return taken_ || abandoned_; });
}

// Works in either order, since the flags remember what has happened. After a timeout the abandoned
// mark lets a later handOver() return at once instead of waiting for a partner that has left.
bool ShutdownHandOver::take(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [this] { return offered_; })) {
        abandoned_ = true;
        changed_.notify_all();
        return false;
    }
    taken_ = true;
    changed_.notify_all();
    return true;
}

Error LocalTrigger::Run() {
    skeleton::log::info("LOCAL TRIGGER: server started");
    struct stat st {};
    // A socket file left by an earlier run would make bind fail, so it is removed first. Anything
    // else at that path is refused rather than deleted, and lstat judges a symbolic link itself,
    // not its target.
    if (::lstat(socketPath_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return errorOf("can not remove old sockets: " + socketPath_ + " exists and is not a socket");
        }
        if (::unlink(socketPath_.c_str()) != 0) {
            return errorOf("can not remove old sockets: " + errnoText());
        }
    } else if (errno != ENOENT) {
        return errorOf("can not remove old sockets: " + errnoText());
    }
    sockaddr_un address{};
    if (!fillAddress(socketPath_, address)) {
        return errorOf("listen error: socket path too long");
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        // The text is taken before close, which could overwrite errno.
        const std::string error = "listen error: " + errnoText();
        if (listener >= 0) {
            ::close(listener);
        }
        return errorOf(error);
    }
    // Connections handled at once; further clients wait in the listen queue.
    std::mutex mutex;
    std::condition_variable changed;
    int active = 0;
    bool closing = false;
    // Runs on the thread that requests the stop, or right here if the stop came earlier. The flag
    // is set before the listener is shut down, so the accept loop, woken with an error, finds it
    // set and treats the error as a normal end. The variables it uses are declared earlier and so
    // outlive it.
    std::stop_callback onStop(ctx_, [&] {
        skeleton::log::info("LOCAL TRIGGER: quitting service...");
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        changed.notify_all();
        ::shutdown(listener, SHUT_RDWR);
    });
    veltra::threads::FinishingThreads connections;
    Error failure;
    while (true) {
        {
            std::unique_lock lock(mutex);
            // At the limit the loop sleeps before accepting, until a finished handler or a stop
            // wakes it.
            changed.wait(lock, [&] { return closing || active < kMaxConnections; });
            if (closing) {
                break;
            }
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::lock_guard lock(mutex);
            if (closing) {
                break;
            }
            // An interrupted call or a client that left before being accepted says nothing about
            // the listener, so the loop goes on.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            failure = "accept error: " + errnoText();
            break;
        }
        connections.reapFinished();
        {
            std::lock_guard lock(mutex);
            // Counted before the thread starts, so a quick handler cannot decrement first; if the
            // start fails, the catch block takes the count back.
            ++active;
        }
        try {
            connections.start([&, fd] {
                handle(fd);
                {
                    std::lock_guard lock(mutex);
                    --active;
                }
                changed.notify_all();
            });
        } catch (const std::system_error& e) {
            {
                std::lock_guard lock(mutex);
                --active;
            }
            skeleton::log::error("LOCAL TRIGGER: refused a connection: cannot start its task: {}", e.what());
            ::close(fd);
        }
    }
    // The handlers refer to local variables of this function and must all be finished before it
    // returns.
    connections.joinAll();
    ::close(listener);
    ::unlink(socketPath_.c_str());
    if (failure) {
        return failure;
    }
    // Reached after a stop request; an accept failure goes back to the caller as an error instead.
    done_.handOver();
    return {};
}

void LocalTrigger::handle(int fd) {
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    std::string peerName;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && length > sizeof(sa_family_t)) {
        peerName = peer.sun_path;
    }
    skeleton::log::info("LOCAL TRIGGER: local client connected: {}", peerName);
    // The command may arrive in pieces: read until six bytes or the end of
    // the connection, all within one time limit.
    char buffer[6] = {};
    std::size_t count = 0;
    const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
    std::string failure;
    while (count < sizeof buffer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&waiting, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            failure = ready == 0 ? "no command within the time limit" : errnoText();
            break;
        }
        const ssize_t n = ::read(fd, buffer + count, sizeof buffer - count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failure = n == 0 ? "EOF" : errnoText();
            break;
        }
        count += static_cast<std::size_t>(n);
    }
    if (count == 0) {
        skeleton::log::error("read error: {}", failure);
        ::close(fd);
        return;
    }
    skeleton::log::debug("LOCAL TRIGGER: received {} bytes ", count);
    if (std::memcmp(buffer, "ENGAGE", sizeof buffer) == 0) {
        skeleton::log::info(" >>>>>>>> local trigger");
        (void)ca_.RenewIfNecessary();
    }
    ::close(fd);
}

Error LocalTrigger::WaitForShutdown(std::chrono::steady_clock::time_point deadline) {
    if (!done_.take(deadline)) {
        skeleton::log::error("LOCAL TRIGGER: timeout while waiting for shutdown");
        return errorOf("timeout while waiting for shutdown");
    }
    skeleton::log::info("LOCAL TRIGGER: shutdown completed");
    return {};
}

// True means the word was handed to the socket, not that a renewal took place, as no answer is
// read.
bool SendCheckRequest(const std::string& socketPath) {
    skeleton::log::info("try to send request to the daemon...");
    sockaddr_un address{};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !fillAddress(socketPath, address) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        skeleton::log::error("can not open socket: dial unix {}: {}", socketPath, errnoText());
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    // MSG_NOSIGNAL turns a connection closed by the daemon into an ordinary error instead of a
    // SIGPIPE that would end the process.
    const bool sent = ::send(fd, "ENGAGE", 6, MSG_NOSIGNAL) == 6;
    if (!sent) {
        skeleton::log::error("write error: {}", errnoText());
    } else {
        skeleton::log::info("OK - request send successfully!");
    }
    ::close(fd);
    return sent;
}

// The first check comes one full period after the start, not immediately.
void CyclicRunner::Run() {
    std::mutex mutex;
    std::condition_variable_any tick;
    auto next = std::chrono::steady_clock::now() + period_;
    while (true) {
        {
            std::unique_lock lock(mutex);
            // Nobody notifies this variable and the predicate stays false, so the wait ends just
            // at the due time or on a stop request.
            tick.wait_until(lock, ctx_, next, [] { return false; });
        }
        if (ctx_.stop_requested()) {
            break;
        }
        // Counted from the previous due time, so the duration of a check does not shift the
        // schedule. With a period of 60 s checks fall due at 60, 120 and 180; if the first takes
        // 70 s, the second follows at once at 130 and the third is still due at 180.
        next += period_;
        skeleton::log::info(" >>>>>>>> cyclic task");
        (void)ca_.CheckCertificates();
    }
    skeleton::log::info("CYCLIC RUNNER: quitting service...");
    canceling_.handOver();
}

// Meant to follow a stop request; without one the runner keeps going and this waits until the
// deadline.
Error CyclicRunner::WaitForShutdown(std::chrono::steady_clock::time_point deadline) {
    if (!canceling_.take(deadline)) {
        skeleton::log::error("CYCLIC RUNNER: timeout while waiting for shutdown");
        return errorOf("timeout while waiting for shutdown");
    }
    skeleton::log::info("CYCLIC RUNNER: shutdown completed");
    return {};
}

}  // namespace sealkeeper
