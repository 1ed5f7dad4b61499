#pragma once

// Reading the log a program under test writes to a file.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace sysdecktest {

inline std::string readLog(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// True once `text` appears in the file; generous bounds, the machine is shared.
inline bool waitForLogText(const std::string& file, const std::string& text,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (readLog(file).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return readLog(file).find(text) != std::string::npos;
}

}  // namespace sysdecktest
