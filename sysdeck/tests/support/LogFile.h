#pragma once

// Reading the log a program under test writes to a file.

#include "common/testing/Eventually.h"

#include <chrono>
#include <fstream>
#include <string>

namespace sysdecktest {

inline std::string readLog(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// True once `text` appears in the file; generous bounds, the machine is shared.
inline bool waitForLogText(const std::string& file, const std::string& text,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return veltra::testing::eventually([&] { return readLog(file).find(text) != std::string::npos; }, limit,
                                       std::chrono::milliseconds(20));
}

}  // namespace sysdecktest
