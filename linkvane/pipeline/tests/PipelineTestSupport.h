/*
 * Gathers bus events under a mutex until a test takes them, and lowers the process-wide file size
 * limit for a scope so that writes fail.
 */
#pragma once

#include "common/bus/EventBus.h"
#include "common/fs/ReadFile.h"
#include "common/fs/WriteFile.h"
#include "common/testing/TempDir.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <sys/resource.h>
#include <vector>

namespace veltra::qevo::testing {

using veltra::testing::TempDir;

// Keeps every event of one type that the bus fires.
template <typename Event>
class Collector {
public:
    explicit Collector(dp::event_bus& bus)
        : registration_(bus.register_handler<Event>([this](const Event& event) {
              std::lock_guard lock(mutex_);
              events_.push_back(event);
          })) {}
    std::vector<Event> take() {
        std::lock_guard lock(mutex_);
        // Leaves the list empty, so a second call returns just the events fired since the first.
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
    // Declared last: the handler is registered once the mutex and list exist, and this member is
    // destroyed before them.
    dp::handler_registration registration_;
};

// While it lives, every file write beyond `bytes` fails, also for root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // By default this signal kills the process; ignored, the oversized write returns EFBIG
        // instead.
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Only the soft limit drops; keeping the hard one lets the destructor raise it again
        // without privileges.
        rlimit limit{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

}  // namespace veltra::qevo::testing
