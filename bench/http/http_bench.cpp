// Load on the REST API's HTTP path: a small JSON GET (the gateway
// capabilities) over keep-alive connections, 1, 8 and 64 at a time.
// Prints requests per second and the median and 99th percentile latency.
//
//   http_bench [seconds-per-step]      (default 3)
#include "common/testing/RawHttp.h"
#include "linkvane/api/ApiServer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Latencies are in microseconds and cover successful exchanges only; reconnects counts the failed
// ones.
struct StepResult {
    double requestsPerSecond;
    double p50us;
    double p99us;
    long reconnects;
};

// Runs one client thread per connection, each sending its next request as soon as the last reply
// is in, then merges their samples.
StepResult runStep(int port, int connections, std::chrono::seconds duration) {
    const std::string request =
        "GET /qevo/v1/gateway/capabilities HTTP/1.1\r\nHost: localhost\r\nX-ROLE: ADMIN\r\n\r\n";
    std::atomic<bool> go{false};
    std::atomic<long> reconnects{0};
    // Sized before the threads start and never resized; each client appends only to its own entry,
    // so no lock is needed.
    std::vector<std::vector<double>> latencies(connections);
    std::vector<std::thread> clients;
    // Not atomic: it is written before go is set and read only after a client has seen go, which
    // orders the accesses. Setting go first would be a data race.
    Clock::time_point end;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&, i] {
            while (!go) {
                std::this_thread::yield();
            }
            // Connecting happens before the first timestamp, so its cost stays out of the
            // latencies.
            auto connection = std::make_unique<rawhttp::Connection>(port);
            while (Clock::now() < end) {
                auto started = Clock::now();
                auto reply = connection->exchange(request);
                if (reply.status != 200) {
                    // A failed exchange leaves no sample, but the time it took still lowers the
                    // request rate.
                    ++reconnects;
                    connection = std::make_unique<rawhttp::Connection>(port);
                    continue;
                }
                latencies[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
            }
        });
    }
    auto started = Clock::now();
    end = started + duration;
    go = true;
    for (auto& client : clients) {
        client.join();
    }
    // Measured after the joins, because exchanges begun just before the end still finish and are
    // counted.
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (auto& l : latencies) {
        all.insert(all.end(), l.begin(), l.end());
    }
    std::sort(all.begin(), all.end());
    // Takes the sample at the rounded-down rank: with 100 samples p99 is index 98 (0.99 * 99 =
    // 98.01). Without samples it is 0.
    auto percentile = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
    return {all.size() / seconds, percentile(0.50), percentile(0.99), reconnects.load()};
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    spdlog::set_level(spdlog::level::warn);
    // Port 0 lets the system choose a free port; the real number comes from waitUntilListening.
    veltra::qevo::ApiServer server(veltra::qevo::ApiAddress{"127.0.0.1", 0}, veltra::qevo::ApiServer::Dependencies{});
    server.start();
    auto port = server.waitUntilListening(std::chrono::seconds(5));
    if (!port) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    std::printf("small JSON GET, keep-alive, %d s per step\n", seconds);
    std::printf("%12s %12s %10s %10s %9s\n", "connections", "req/s", "p50 us", "p99 us", "reconnects");
    for (int connections : {1, 8, 64}) {
        auto r = runStep(*port, connections, std::chrono::seconds(seconds));
        std::printf("%12d %12.0f %10.1f %10.1f %9ld\n", connections, r.requestsPerSecond, r.p50us, r.p99us,
                    r.reconnects);
    }
    if (argc > 2) {  // keep serving for an outside load client such as wrk
        std::printf("serving on port %u for %s s\n", *port, argv[2]);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    }
    server.join();
    return 0;
}
