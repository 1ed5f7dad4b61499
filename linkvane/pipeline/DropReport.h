#pragma once

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace veltra::qevo {

// Counts the messages a full stage had to drop and reports them as one
// warning at most once a second, so that an overload costs a log line per
// second rather than one per message.
class DropReport {
public:
    explicit DropReport(std::string what) : what(std::move(what)) {}

    void count(std::uint64_t dropped = 1) { sinceReport.fetch_add(dropped, std::memory_order_relaxed); }

    // Logs what was dropped since the last warning, when a second has passed since it.
    void reportIfDue() {
        if (sinceReport.load(std::memory_order_relaxed) == 0) {
            return;
        }
        std::lock_guard lock(reportMutex);
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport < std::chrono::seconds(1)) {
            return;
        }
        const auto dropped = sinceReport.exchange(0, std::memory_order_relaxed);
        if (dropped == 0) {
            return;
        }
        lastReport = now;
        total += dropped;
        spdlog::warn("{}: dropped {} ({} in all)", what, dropped, total);
    }

    std::uint64_t totalDropped() {
        std::lock_guard lock(reportMutex);
        return total + sinceReport.load(std::memory_order_relaxed);
    }

private:
    const std::string what;
    std::atomic<std::uint64_t> sinceReport{0};
    std::mutex reportMutex;
    std::chrono::steady_clock::time_point lastReport{};
    std::uint64_t total = 0;
};

}  // namespace veltra::qevo
