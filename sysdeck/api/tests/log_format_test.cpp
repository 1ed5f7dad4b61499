/*
 * Logs a forged and an oversized message through the escaping format into a string stream, then
 * checks that each stays on one bounded line.
 */
#include "sysdeck/api/LogFormat.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace veltra::qevo {
namespace {

TEST(LogFormat, MessagesAreEscapedAndBoundedOnTheirOwnLine) {
    std::ostringstream out;
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));
    // Comes after the swap, because the output of the new default logger is what gets inspected.
    useEscapingLogFormat();
    spdlog::info("hostname {} invalid!", "a\n[2026-12-27 07:00:00.000] [info] FAKE\x1b[2J");
    spdlog::info("{}", std::string(10000, 'x'));
    // Restores the logger before out is destroyed, and then spdlog's default pattern for later
    // tests.
    spdlog::set_default_logger(previous);
    spdlog::set_pattern("%+");

    std::istringstream lines(out.str());
    std::string first, second, third;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_FALSE(std::getline(lines, third));
    EXPECT_NE(first.find("] [info] hostname a\\n[2026-12-27 07:00:00.000] [info] FAKE\\x1b[2J invalid!"),
              std::string::npos)
        << first;
    EXPECT_NE(second.find(std::string(kLoggedMessageBytes, 'x') + "… 10000 bytes"), std::string::npos);
    // The 100 spare bytes leave room for the line's prefix and the length note.
    EXPECT_LT(second.size(), kLoggedMessageBytes + 100);
}

}  // namespace
}  // namespace veltra::qevo
