#include "linkvane/core/config/FileUtils.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"

#include "common/fs/ReadFile.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace veltra::qevo;

namespace {

using veltra::testing::writeFile;

TEST(WriteJsonToFile, SortsIndentsAndEndsWithoutLineFeed) {
    veltra::testing::TempDir dir;
    const auto path = (dir / "m.json").string();
    ASSERT_TRUE(writeJsonToFile(path, json{{"b", 1}, {"a", {{"unit", "°C"}}}}));
    EXPECT_EQ(fsutil::readWholeFile(path).value(), "{\n  \"a\": {\n    \"unit\": \"°C\"\n  },\n  \"b\": 1\n}");
}

TEST(WriteJsonToFile, NullIsRefusedAndTheFileKeepsItsContent) {
    veltra::testing::TempDir dir;
    const auto path = (dir / "m.json").string();
    writeFile(path, "old");
    veltra::testing::LogCapture log;
    EXPECT_FALSE(writeJsonToFile(path, json()));
    EXPECT_TRUE(log.contains("[warning] Attempt to store an invalid json to file " + path));
    EXPECT_EQ(fsutil::readWholeFile(path).value(), "old");
}

TEST(WriteJsonToFile, BadUtf8FromADeviceIsWrittenWithASubstitute) {
    veltra::testing::TempDir dir;
    const auto path = (dir / "m.json").string();
    ASSERT_TRUE(writeJsonToFile(path, json{{"productName", std::string("ab\xff")}}));
    json back;
    ASSERT_TRUE(readJsonFile(path, back));
    EXPECT_EQ(back["productName"], "ab\xEF\xBF\xBD");
}

TEST(WriteFiles, IntoAMissingDirectoryTheFileCannotBeCreated) {
    veltra::testing::TempDir dir;
    const auto path = (dir / "missing" / "f").string();
    veltra::testing::LogCapture log;
    EXPECT_FALSE(writeStringToFile(path, "x"));
    EXPECT_FALSE(writeJsonToFile(path, json::object()));
    const std::string line = "[error] Could not create " + path;
    const auto first = log.text().find(line);
    ASSERT_NE(first, std::string::npos) << log.text();
    EXPECT_NE(log.text().find(line, first + 1), std::string::npos) << "one line per writer: " << log.text();
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(WriteFiles, AFailedReplaceKeepsTheOldFileWhole) {
    // A directory where the file should go makes the final rename fail.
    veltra::testing::TempDir dir;
    fs::create_directories(dir / "script.lua" / "inner");
    veltra::testing::LogCapture log;
    EXPECT_FALSE(writeStringToFile((dir / "script.lua").string(), "new"));
    EXPECT_TRUE(log.contains("[error] Failed to store std::string to file " + (dir / "script.lua").string()));
    EXPECT_TRUE(fs::is_directory(dir / "script.lua" / "inner"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(StringFiles, RoundTripReplacesTheWholeFileAsIs) {
    veltra::testing::TempDir dir;
    const auto path = (dir / "s.lua").string();
    ASSERT_TRUE(writeStringToFile(path, "a longer first text\n"));
    ASSERT_TRUE(writeStringToFile(path, std::string("short\0bin", 9)));
    std::string text = "stale";
    ASSERT_TRUE(readFileToString(path, text));
    EXPECT_EQ(text, std::string("short\0bin", 9));
}

TEST(ReadFileToString, MissingEmptyAndDirectory) {
    veltra::testing::TempDir dir;
    writeFile(dir / "empty", "");
    {
        veltra::testing::LogCapture log;
        std::string text = "unchanged";
        EXPECT_FALSE(readFileToString((dir / "missing").string(), text));
        EXPECT_EQ(text, "unchanged");
        EXPECT_TRUE(log.contains("[warning] could not determine size of " + (dir / "missing").string() + ", error: "));
    }
    {
        std::string text = "stale";
        EXPECT_TRUE(readFileToString((dir / "empty").string(), text));
        EXPECT_EQ(text, "");
    }
    {
        std::string text;
        EXPECT_FALSE(readFileToString(dir.path().string(), text));
    }
}

TEST(ReadJsonFile, ParsesJoinedLinesAndReportsWhereTextBreaks) {
    veltra::testing::TempDir dir;
    const struct {
        const char* name;
        const char* text;  // nullptr: no file at all
        bool ok;
        const char* logged;  // nullptr: nothing may be logged
    } cases[] = {
        {"object over several lines", "{\n  \"typeId\": 2,\n  \"ports\": [1,\n 2]\n}", true, nullptr},
        {"carriage returns stay and are blanks", "{\r\n\"a\": 1\r\n}\r\n", true, nullptr},
        {"empty file", "", false, nullptr},
        {"only line feeds", "\n\n", false, nullptr},
        {"missing file", nullptr, false, nullptr},
        {"object breaks off", "{\n  \"typeId\": 2,\n  \"ip", false, "[error] json-parse error at byte 21"},
        {"not json", "typeId=2", false, "[error] json-parse error at byte 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = (dir / "case.json").string();
        fs::remove(path);
        if (c.text) {
            writeFile(path, c.text);
        }
        veltra::testing::LogCapture log;
        json value = "untouched";
        EXPECT_EQ(readJsonFile(path, value), c.ok);
        if (!c.ok) {
            EXPECT_EQ(value, "untouched");
        }
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

}  // namespace
