#include "common/process/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace proc {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) == 0;
}

struct Stream {
    Fd fd;
    std::string* text;
    const ChunkHandler* handler;
    // Bytes read so far, whatever the handler kept of them.
    std::size_t bytesRead = 0;
};

// Reads what is there; returns false once the stream has reached its end.
bool readAvailable(Stream& stream) {
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(stream.fd.get(), buffer, sizeof buffer);
        if (got > 0) {
            stream.bytesRead += static_cast<std::size_t>(got);
            const std::string_view chunk(buffer, static_cast<std::size_t>(got));
            if (*stream.handler) {
                (*stream.handler)(chunk, *stream.text);
            } else {
                stream.text->append(chunk);
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        stream.fd.close();  // end of stream or a read error: nothing more will come
        return false;
    }
}

// Waits at most `wait` for output and reads it. Returns true while a stream is open.
bool pump(Stream& out, Stream& err, std::chrono::milliseconds wait) {
    pollfd fds[2];
    nfds_t count = 0;
    Stream* owners[2];
    for (Stream* stream : {&out, &err}) {
        if (stream->fd.get() >= 0) {
            fds[count] = {stream->fd.get(), POLLIN, 0};
            owners[count++] = stream;
        }
    }
    if (count == 0) {
        if (wait.count() > 0) {
            ::usleep(static_cast<useconds_t>(wait.count() * 1000));
        }
        return false;
    }
    const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
    if (ready > 0) {
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents != 0) {
                readAvailable(*owners[i]);
            }
        }
    }
    return out.fd.get() >= 0 || err.fd.get() >= 0;
}

// True when the child has ended. The child is not reaped, so its pid (and with
// it the process group id) cannot be given to another process while we may
// still signal the group.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno != EINTR;
    }
    return info.si_pid == pid;
}

std::chrono::milliseconds remaining(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(left, std::chrono::milliseconds(10)));
}

// Writes all of `input` and closes the pipe. A command that ends without
// reading makes the write fail with EPIPE; the SIGPIPE that comes with it is
// blocked on this thread and taken back, so it never reaches the process.
void feed(Fd& writeEnd, const std::string& input) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::size_t written = 0;
    bool broken = false;
    while (written < input.size()) {
        const ssize_t n = ::write(writeEnd.get(), input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            broken = errno == EPIPE;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    writeEnd.close();
    if (broken) {
        const timespec now{0, 0};
        ::sigtimedwait(&pipeSignal, nullptr, &now);
    }
}

enum class Drained { toTheEnd, quietTooLong, cut };

// After the group was killed: how long to wait for more of what it left in the pipes.
constexpr std::chrono::milliseconds kLeftOverQuiet{50};

// Reads both streams until they end, nothing came for `quietLimit`, or `deadline` passed.
Drained drainToTheEnd(Stream& out, Stream& err, std::chrono::milliseconds quietLimit, Clock::time_point deadline) {
    auto quietUntil = Clock::now() + quietLimit;
    std::size_t seen = out.bytesRead + err.bytesRead;
    for (;;) {
        if (!pump(out, err, remaining(std::min(quietUntil, deadline)))) {
            return Drained::toTheEnd;
        }
        const auto now = Clock::now();
        if (const std::size_t read = out.bytesRead + err.bytesRead; read != seen) {
            seen = read;
            quietUntil = now + quietLimit;
        }
        if (now >= deadline) {
            return Drained::cut;
        }
        if (now >= quietUntil) {
            return Drained::quietTooLong;
        }
    }
}

}  // namespace

Command Command::shell(std::string commandLine) {
    Command command;
    command.argv = {"/bin/sh", "-c", std::move(commandLine)};
    return command;
}

Result run(const Command& command) {
    Result result;
    result.timeout = command.timeout;
    if (command.argv.empty() || command.argv.front().empty()) {
        result.startError = "no program given";
        return result;
    }
    Stream out{Fd(), &result.output, &command.onOutput};
    Stream err{Fd(), &result.error, &command.onError};
    Fd outWrite;
    Fd errWrite;
    if (!makePipe(out.fd, outWrite) || !makePipe(err.fd, errWrite)) {
        result.startError = std::string("pipe: ") + std::strerror(errno);
        return result;
    }

    Fd inRead;
    Fd inWrite;
    if (command.input) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            result.startError = std::string("pipe: ") + std::strerror(errno);
            return result;
        }
        inRead.reset(fds[0]);
        inWrite.reset(fds[1]);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (command.input) {
        posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, command.mergeErrorIntoOutput ? outWrite.get() : errWrite.get(),
                                     STDERR_FILENO);
    if (!command.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, command.workingDirectory.c_str());
    }
    // A group of its own, so that a stop reaches everything the command started.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigset_t none;
    sigemptyset(&none);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
        sigaddset(&defaults, signal);
    }
    // The caller may block signals (linkvane waits for them with sigwait); the
    // child must not inherit that mask.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(command.argv.size() + 1);
    for (const auto& argument : command.argv) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    outWrite.close();
    errWrite.close();
    inRead.close();
    if (spawned != 0) {
        result.startError = command.argv.front() + ": " + std::strerror(spawned);
        return result;
    }
    if (command.onStarted) {
        command.onStarted(pid);
    }
    std::thread feeder;
    if (command.input) {
        feeder = std::thread([&] { feed(inWrite, *command.input); });
    }

    const auto deadline = Clock::now() + command.timeout;
    bool ended = false;
    while (true) {
        if (hasEnded(pid)) {
            ended = true;
            break;
        }
        if (Clock::now() >= deadline) {
            break;
        }
        pump(out, err, remaining(deadline));
    }
    if (!ended) {
        result.timedOut = true;
        ::kill(-pid, command.stopSignal);
        // Keep reading while the group gets its chance to end by itself, then
        // kill what is left of it, so nothing of a timed-out command survives
        // (the leader is not reaped yet, so the group id is still ours).
        const auto graceUntil = Clock::now() + command.killGrace;
        while (!hasEnded(pid) && Clock::now() < graceUntil) {
            pump(out, err, remaining(graceUntil));
        }
        ::kill(-pid, SIGKILL);
    }

    // Read to the end of both streams. What the group still writes after the
    // command ended is its output too, however long this thread was kept from
    // reading it, so the limit counts from the last byte that came: only a
    // descendant that keeps a pipe open without writing (or ignores the stop
    // signal) is killed once nothing came for that long. One that keeps
    // writing is read until the time-out; then it is killed and the run has
    // timed out, since its output was cut.
    const Drained drained = result.timedOut
                                ? Drained::quietTooLong
                                : drainToTheEnd(out, err, command.drainLimit,
                                                std::max(deadline, Clock::now() + command.drainLimit));
    if (drained != Drained::toTheEnd) {
        result.timedOut = result.timedOut || drained == Drained::cut;
        ::kill(-pid, SIGKILL);  // the leader is not reaped yet, so the group id is still ours
        // Every writer of the group is gone now; what they left in the pipes
        // is there to be read at once, and read for as long as it comes. A
        // process outside the group that holds a pipe too is not waited for.
        drainToTheEnd(out, err, kLeftOverQuiet, Clock::now() + command.drainLimit);
    }
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (feeder.joinable()) {
        feeder.join();  // the group has ended, so the pipe has no reader left and the write returns
    }
    if (reaped != pid) {
        // With SIGCHLD ignored the system reaps the child itself and keeps no
        // status; the zero left in `status` would read as success.
        result.statusLost = true;
        return result;
    }
    if (!result.timedOut) {
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : status;
        result.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return result;
}

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t blank = commandLine.find(' '); blank != std::string_view::npos;
         blank = commandLine.find(' ', start)) {
        pieces.emplace_back(commandLine.substr(start, blank - start));
        start = blank + 1;
    }
    pieces.emplace_back(commandLine.substr(start));
    return pieces;
}

std::string endText(const Result& result) {
    if (result.statusLost) {
        return "exit status unknown";
    }
    if (result.termSignal != 0) {
        return std::string("signal: ") + ::strsignal(result.termSignal);
    }
    if (result.exitStatus != 0) {
        return "exit status " + std::to_string(result.exitStatus);
    }
    return {};
}

std::optional<std::string> failure(const Result& result) {
    if (!result.startError.empty()) {
        return result.startError;
    }
    if (result.timedOut) {
        return "command did not end within " + std::to_string(result.timeout.count()) + " ms and was stopped";
    }
    if (std::string ended = endText(result); !ended.empty()) {
        return ended;
    }
    return std::nullopt;
}

}  // namespace proc
