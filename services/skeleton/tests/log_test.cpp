/*
 * Checks the logger from the text of one line up to the output of a whole process. The format
 * tests call formatLine, formatDuration and quote with fixed input and compare the text; the
 * others capture standard output around real log calls, spdlog's included. The level and the time
 * zone are state of the whole process, so a test that changes one sets it back before it ends.
 */
#include "services/skeleton/Log.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Lines are compared as text: no colour codes (read once, before the first line).
const bool coloursOff = [] { return ::setenv("NO_COLOR", "1", 1) == 0; }();

using namespace skeleton;
using namespace std::chrono;

// Gives a time in UTC on 16 October 2024. Berlin still has summer time on that day, so at(6, 10,
// 33) has to print as 08:10:33+02:00.
sys_seconds at(int h, int m, int s) { return sys_days{year{2024} / 10 / 16} + hours{h} + minutes{m} + seconds{s}; }

TEST(LogFormat, LevelColumnTimeStampAndFields) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    EXPECT_EQ(log::formatLine(log::Level::Info, at(6, 10, 33), "Using config file: /etc/x.json", {}, false),
              "2024-10-16T08:10:33+02:00 | INFO  | Using config file: /etc/x.json");
    EXPECT_EQ(log::formatLine(log::Level::Error, at(6, 10, 33), "writing config file", {log::err("disk full")}, false),
              "2024-10-16T08:10:33+02:00 | ERROR | writing config file error=disk full");
    // With an empty message the first field follows the level column directly, with no extra space
    // in between.
    EXPECT_EQ(log::formatLine(log::Level::Warn, at(6, 10, 33), "", {{"port", "80"}}, false),
              "2024-10-16T08:10:33+02:00 | WARN  | port=80");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // These four names fill the five-character column by themselves; INFO and WARN above need a
    // trailing space to keep the messages aligned.
    for (auto [level, column] : std::vector<std::pair<log::Level, std::string>>{{log::Level::Trace, "| TRACE |"},
                                                                                 {log::Level::Debug, "| DEBUG |"},
                                                                                 {log::Level::Fatal, "| FATAL |"},
                                                                                 {log::Level::Panic, "| PANIC |"}}) {
        // With an offset of zero the time stamp ends in Z instead of +00:00.
        EXPECT_EQ(log::formatLine(level, at(6, 10, 33), "m", {}, false), "2024-10-16T06:10:33Z " + column + " m");
    }
    ::unsetenv("TZ");
    ::tzset();
}

TEST(LogFormat, ColoursMarkTimeFieldsErrorsAndImportantMessages) {
    // The last argument asks for colours directly, so they appear here although NO_COLOR is set.
    std::string line = log::formatLine(log::Level::Info, at(6, 10, 33), "hello", {log::err("bad"), {"k", "v"}}, true);
    EXPECT_NE(line.find("\x1b[90m"), std::string::npos);
    EXPECT_NE(line.find("\x1b[1mhello\x1b[0m"), std::string::npos);
    // An error's value is bold and red, while the value of the ordinary field k below stays plain;
    // the names of both are cyan.
    EXPECT_NE(line.find("\x1b[36merror=\x1b[0m\x1b[1m\x1b[31mbad\x1b[0m"), std::string::npos);
    EXPECT_NE(line.find("\x1b[36mk=\x1b[0mv"), std::string::npos);
    // Debug messages are not bold.
    EXPECT_EQ(log::formatLine(log::Level::Debug, at(6, 10, 33), "quiet", {}, true).find("\x1b[1m"), std::string::npos);
}

// A value from outside cannot start a forged line of its own.
TEST(LogFormat, ControlCharactersAreEscaped) {
    // The line break sits in the message, the carriage return and the byte 0x01 in a field value,
    // so both ways into a line are tried.
    std::string line =
        log::formatLine(log::Level::Info, at(6, 10, 33), "POST /x {\"a\":\"1\n2024 | INFO  | fake\"}", {{"f", "a\rb\x01"}}, false);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("1\\n2024"), std::string::npos);
    // A control character with a short escape gets it (\r); the others are written as \x and two
    // hex digits.
    EXPECT_NE(line.find("f=a\\rb\\x01"), std::string::npos);
}

TEST(LogFormat, DurationsAndQuotes) {
    // The unit is the largest one that fits, and trailing zeros are dropped: 1503 µs is 1.503ms
    // and 2100 ms is 2.1s. From a minute on the parts are written side by side, so 90 s becomes
    // 1m30s.
    EXPECT_EQ(log::formatDuration(microseconds(1503)), "1.503ms");
    EXPECT_EQ(log::formatDuration(nanoseconds(850'000)), "850µs");
    EXPECT_EQ(log::formatDuration(nanoseconds(12)), "12ns");
    EXPECT_EQ(log::formatDuration(milliseconds(2100)), "2.1s");
    EXPECT_EQ(log::formatDuration(seconds(90)), "1m30s");
    EXPECT_EQ(log::formatDuration(nanoseconds(0)), "0s");
    EXPECT_EQ(log::quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST(LogLevel, LinesBelowTheLevelAreDroppedAndSevenSwitchesAllOff) {
    ::testing::internal::CaptureStdout();
    // Level 2 keeps warnings and drops info lines, 7 drops even errors, and -1 lets trace lines
    // through.
    log::setLevel(2);
    log::info("hidden info");
    log::warn("shown warn");
    log::setLevel(7);
    log::error("hidden error");
    log::setLevel(-1);
    log::trace("shown trace");
    log::setLevel(0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    EXPECT_NE(out.find("| WARN  | shown warn"), std::string::npos) << out;
    EXPECT_NE(out.find("| TRACE | shown trace"), std::string::npos) << out;
}

// The HTTP layer logs through spdlog's default logger: its lines are the
// program's own, in one format, and obey the one level.
TEST(LogLevel, LinesOfTheLibrariesComeInTheServiceFormatAndObeyItsLevel) {
    // The one call has to govern spdlog's default logger too, since the lines below go to spdlog
    // directly.
    log::setLevel(2);
    ::testing::internal::CaptureStdout();
    spdlog::warn("HTTP server: {} connections refused", 3);
    spdlog::info("HTTP server: hidden info");
    spdlog::error("HTTP server: bad\nline");
    log::setLevel(7);
    spdlog::critical("HTTP server: hidden when off");
    log::setLevel(-1);
    spdlog::trace("HTTP server: shown trace");
    log::setLevel(0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    // "[warning]" is how spdlog's own default pattern marks the level; finding it would mean that
    // the service format was not applied.
    EXPECT_EQ(out.find("[warning]"), std::string::npos) << out;
    // Expects the three visible lines directly after one another. The break inside "bad\nline"
    // must arrive as a backslash and an n, so the error still takes one line.
    const std::regex shape(R"(^\S+ \| WARN  \| HTTP server: 3 connections refused\n\S+ \| ERROR \| HTTP server: bad\\nline\n)"
                           R"(\S+ \| TRACE \| HTTP server: shown trace\n$)");
    EXPECT_TRUE(std::regex_search(out, shape)) << out;
}

TEST(LogLevel, PanicWritesItsLineAndThrows) {
    ::testing::internal::CaptureStdout();
    // The line has to be written before the exception leaves panic(), because the capture is read
    // after the throw.
    EXPECT_THROW(log::with({log::err("mkdir: denied")}).panic("Can not create db dir"), log::PanicError);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("| PANIC | Can not create db dir error=mkdir: denied"), std::string::npos) << out;
}

TEST(LogLevel, FatalEndsTheProcessWithStatusOne) {
    // fatal() ends the process, so the statement runs in a child process and only its exit status
    // is checked.
    EXPECT_EXIT(log::fatal("listen failed"), ::testing::ExitedWithCode(1), "");
}

// Lines from many tasks never interleave.
TEST(LogConcurrency, LinesFromManyThreadsStayWhole) {
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Each line carries its thread's number as a field, so a line mixed from two threads
            // would break the pattern below.
            for (int i = 0; i < 200; ++i) log::with({{"thread", std::to_string(t)}}).info("line {} of a longer message", i);
        });
    }
    for (auto& thread : threads) thread.join();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::istringstream in(out);
    std::string line;
    int count = 0;
    // The codes for bold are optional in the pattern, so the check holds with colours on or off.
    const std::regex shape(R"(^\S+ \| INFO  \| (\x1b\[1m)?line \d+ of a longer message(\x1b\[0m)? .*thread=.*\d$)");
    while (std::getline(in, line)) {
        ++count;
        EXPECT_TRUE(std::regex_search(line, shape)) << line;
    }
    // 4 threads with 200 lines each. A line torn in two would raise the count, and two run
    // together would lower it.
    EXPECT_EQ(count, 800);
}

}  // namespace
