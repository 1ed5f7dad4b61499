// Idle cost of the button daemon: the whole daemon on a pseudo-terminal button
// that never reports, for a given time, with the CPU time it used.
//   bench_knobwatch_idle [SECONDS]

#include "knobwatch/Daemon.h"
#include "knobwatch/tests/KnobTestSupport.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    knobtest::Tree tree;
    knobtest::PtyButton button;
    knob::Daemon daemon(tree.config(button.node()));
    const double before = cpuSeconds();
    std::thread loop([&] { daemon.run(); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = cpuSeconds() - before;
    daemon.stop();
    loop.join();
    std::printf("knobwatch idle for %d s: %.4f s CPU (%.4f %% of one core)\n", seconds, used, 100.0 * used / seconds);
    return 0;
}
