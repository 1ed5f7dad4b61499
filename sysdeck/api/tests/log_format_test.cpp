#include "sysdeck/api/LogFormat.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace veltra::qevo {
namespace {

TEST(LogFormat, LongTextsAreCutAtTheBoundWithoutSplittingACharacter) {
    struct Case {
        const char* what;
        std::string text;
        std::string logged;
    };
    const std::string kib(1024, 'a');
    const std::vector<Case> cases = {
        {"short", "{\"time\":\"x\"}", "{\"time\":\"x\"}"},
        {"exactly the bound", kib, kib},
        {"one byte more", kib + "b", kib + "… 1025 bytes"},
        // "é" is two bytes; the bound falls between them, so the cut goes before it.
        {"a character across the bound", std::string(1023, 'a') + "é", std::string(1023, 'a') + "… 1025 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(boundedForLog(c.text), c.logged);
    }
    EXPECT_EQ(boundedForLog("abcdef", 3), "abc… 6 bytes");
}

TEST(LogFormat, MessagesAreEscapedAndBoundedOnTheirOwnLine) {
    std::ostringstream out;
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));
    useEscapingLogFormat();
    spdlog::info("hostname {} invalid!", "a\n[2026-12-27 07:00:00.000] [info] FAKE\x1b[2J");
    spdlog::info("{}", std::string(10000, 'x'));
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
    EXPECT_LT(second.size(), kLoggedMessageBytes + 100);
}

}  // namespace
}  // namespace veltra::qevo
