/*
 * Stamps each message with the local time, completes it to a line and hands it to the sink, or to
 * standard error when none is set.
 */
#include "knobwatch/Log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace knob {
namespace {

std::mutex sinkMutex;
LogSink sink;

std::string timePrefix() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return text;
}

}  // namespace

void logLine(std::string_view message) {
    std::string line = timePrefix();
    line.append(message);
    if (line.empty() || line.back() != '\n') {
        line.push_back('\n');
    }
    // Held during output too, so lines from several threads do not mix; a sink must therefore not
    // call logLine itself.
    std::lock_guard lock(sinkMutex);
    if (sink) {
        sink(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

void setLogSink(LogSink newSink) {
    std::lock_guard lock(sinkMutex);
    sink = std::move(newSink);
}

}  // namespace knob
