// The cost of waking up, alone: a loop that does nothing but sleep to an
// absolute deadline every PERIOD microseconds, as the co-processor cycle does,
// and prints the CPU it used (user + system) as a share of one core. On a
// virtual machine each wake-up from idle can cost tens of microseconds, which
// puts a floor under any program with a 2 ms cycle. With --round-trip each
// wake-up also takes the answer to the last frame from a peer process over a
// Unix socket and sends the next frame (a header and 256 bytes, as the
// co-processor simulator's wire carries them): the floor of that cycle
// against the simulator.
//
//   bench_sleep_floor [SECONDS] [PERIOD_US] [--round-trip]    (default: 60 s, 2000 us)
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kFrameBytes = 256;

bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Answers every frame at once, as the simulator does.
[[noreturn]] void echo(int fd) {
    char frame[kHeaderBytes + kFrameBytes];
    while (readAll(fd, frame, kHeaderBytes) && readAll(fd, frame + kHeaderBytes, kFrameBytes)) {
        if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame)) break;
    }
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const long periodUs = argc > 2 ? std::atol(argv[2]) : 2000;
    const bool roundTrip = argc > 3 && std::strcmp(argv[3], "--round-trip") == 0;
    if (seconds <= 0 || periodUs <= 0) {
        std::fprintf(stderr, "usage: %s [SECONDS] [PERIOD_US] [--round-trip]\n", argv[0]);
        return 2;
    }
    int wire[2] = {-1, -1};
    pid_t peer = -1;
    if (roundTrip) {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, wire) != 0 || (peer = ::fork()) < 0) {
            std::perror("bench_sleep_floor");
            return 1;
        }
        if (peer == 0) {
            ::close(wire[0]);
            echo(wire[1]);
        }
        ::close(wire[1]);
    }
    char frame[kHeaderBytes + kFrameBytes] = {};
    bool answerPending = false;
    const long wakes = static_cast<long>(seconds * 1e6 / static_cast<double>(periodUs));
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (long i = 0; i < wakes; ++i) {
        due.tv_nsec += periodUs * 1000;
        while (due.tv_nsec >= 1'000'000'000) {
            due.tv_nsec -= 1'000'000'000;
            ++due.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        if (roundTrip) {
            if (answerPending && (!readAll(wire[0], frame, kHeaderBytes) ||
                                  !readAll(wire[0], frame + kHeaderBytes, kFrameBytes))) {
                std::fprintf(stderr, "bench_sleep_floor: the peer is gone\n");
                return 1;
            }
            if (::send(wire[0], frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame)) {
                std::fprintf(stderr, "bench_sleep_floor: the peer is gone\n");
                return 1;
            }
            answerPending = true;
        }
    }
    if (roundTrip) {
        ::close(wire[0]);
        ::waitpid(peer, nullptr, 0);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double used = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("sleep floor%s: %ld wake-ups every %ld us: %.2f %% of one core, %.1f us per wake-up\n",
                roundTrip ? " with a socket round trip per wake-up" : "", wakes, periodUs, 100.0 * used / seconds,
                1e6 * used / static_cast<double>(wakes));
    return 0;
}
