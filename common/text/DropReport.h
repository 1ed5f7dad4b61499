#pragma once

#include "common/text/OncePerSecond.h"
#include "common/text/QuotedText.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace veltra::text {

// Counts what a stage had to drop and reports it as one warning at most once
// a second, so that an overload or a flood of bad input costs a log line per
// second rather than one per message. A count may bring an example (which
// message, which field, why); the warning shows the latest, escaped and cut.
class DropReport {
public:
    explicit DropReport(std::string what) : what(std::move(what)) {}

    void count(std::uint64_t dropped = 1) { sinceReport.fetch_add(dropped, std::memory_order_relaxed); }
    void count(std::uint64_t dropped, std::string_view example) {
        {
            std::lock_guard lock(reportMutex);
            lastExample = forLog(example);
        }
        count(dropped);
    }

    // Logs what was dropped since the last warning, when a second has passed since it.
    void reportIfDue() { report(false); }
    // Logs what is left unreported, due or not (before the stage ends).
    void reportNow() { report(true); }

    std::uint64_t totalDropped() {
        std::lock_guard lock(reportMutex);
        return total + sinceReport.load(std::memory_order_relaxed);
    }

private:
    void report(bool evenIfEarly) {
        if (sinceReport.load(std::memory_order_relaxed) == 0) {
            return;
        }
        std::lock_guard lock(reportMutex);
        const auto now = OncePerSecond::Clock::now();
        if (!evenIfEarly && !gate.due(now)) {
            return;
        }
        const auto dropped = sinceReport.exchange(0, std::memory_order_relaxed);
        if (dropped == 0) {
            return;
        }
        gate.sent(now);
        total += dropped;
        if (lastExample.empty()) {
            spdlog::warn("{}: dropped {} ({} in all)", what, dropped, total);
        } else {
            spdlog::warn("{}: dropped {} ({} in all); last: {}", what, dropped, total, lastExample);
            lastExample.clear();
        }
    }

    const std::string what;
    std::atomic<std::uint64_t> sinceReport{0};
    std::mutex reportMutex;
    OncePerSecond gate;
    std::uint64_t total = 0;
    std::string lastExample;
};

}  // namespace veltra::text
