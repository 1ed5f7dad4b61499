#pragma once

// Test helper: how often a thread of this process went to sleep and woke again,
// found by the name it gave itself (pthread_setname_np).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace lvtest {

// The voluntary context switches of the thread named `name` so far; nothing
// when no thread has that name.
inline std::optional<long> voluntarySwitches(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            const std::string key = "voluntary_ctxt_switches:";
            if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
        }
    }
    return std::nullopt;
}

// How often the thread named `name` woke while the caller waited `span`.
inline std::optional<long> wakeupsDuring(const std::string& name, std::chrono::milliseconds span) {
    const auto before = voluntarySwitches(name);
    std::this_thread::sleep_for(span);
    const auto after = voluntarySwitches(name);
    if (!before || !after) return std::nullopt;
    return *after - *before;
}

}  // namespace lvtest
