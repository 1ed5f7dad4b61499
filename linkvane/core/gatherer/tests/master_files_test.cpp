/*
 * Checks how the settings of two kinds of master are written to JSON files and read back: port
 * modes under typeId 1, and the address, identity and interval of an EIP master under typeId 2.
 * The load tests write a file into a temporary directory, load it into a prepared object and
 * compare both the returned flag and what the object holds afterwards. The save tests compare the
 * exact text and then load it again. Loading a host file can return false and still have applied
 * part of it, while an EIP file with unusable members loads as true and may be rewritten to repair
 * its interval.
 */
#include "linkvane/core/gatherer/MasterFiles.h"
#include "common/testing/TempDir.h"

#include "common/fs/ReadFile.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace veltra::qevo;

namespace {

using veltra::testing::writeFile;

// Modes as (C/Q, I/Q) pairs for ports 1..4, easy to compare.
std::vector<std::pair<int, int>> pairsOf(const HostPortModes& modes) {
    std::vector<std::pair<int, int>> pairs;
    for (const auto& mode : modes) {
        // In the file, portModePin4 holds the C/Q mode and portModePin2 the I/Q mode, so a pair
        // reads in the opposite order to the JSON text in the cases.
        pairs.emplace_back(mode.cqMode, mode.iqMode);
    }
    return pairs;
}

// Every load starts from ports holding (3, 0x20), so untouched bytes show.
TEST(HostMasterFile, LoadAppliesWhatIsWellTypedAndRejectsOtherForms) {
    using Modes = std::vector<std::pair<int, int>>;
    // 32 is the 0x20 that the loop below fills in.
    const Modes untouched{{3, 32}, {3, 32}, {3, 32}, {3, 32}};
    // Faults in the frame of the file, such as a wrong typeId, a `ports` that is no array or a
    // fifth element, leave the modes untouched. Faults inside an element cost just that value or
    // element: after the 7 in "element no object", port 2 still becomes (4, 0). Integers are cut
    // to their low eight bits, so 272 gives 16 and 268 gives 12.
    const struct {
        const char* name;
        const char* file;
        bool ok;
        // Expected even where `ok` is false, because a refused file may have changed some ports.
        Modes modes;
    } cases[] = {
        {"four ports",
         R"({"typeId":1,"ports":[{"portModePin2":0,"portModePin4":12},{"portModePin2":16,"portModePin4":4},)"
         R"({"portModePin2":32,"portModePin4":0},{"portModePin2":16,"portModePin4":12}]})",
         true, Modes{{12, 0}, {4, 16}, {0, 32}, {12, 16}}},
        {"two ports leave ports 3 and 4",
         R"({"typeId":1,"ports":[{"portModePin2":16,"portModePin4":12},{"portModePin2":0,"portModePin4":4}]})", true,
         Modes{{12, 16}, {4, 0}, {3, 32}, {3, 32}}},
        {"low eight bits", R"({"typeId":1,"ports":[{"portModePin2":272,"portModePin4":268}]})", true,
         Modes{{12, 16}, {3, 32}, {3, 32}, {3, 32}}},
        {"mode as text keeps that byte only", R"({"typeId":1,"ports":[{"portModePin2":16,"portModePin4":"12"}]})",
         false, Modes{{3, 16}, {3, 32}, {3, 32}, {3, 32}}},
        {"negative mode", R"({"typeId":1,"ports":[{"portModePin2":-16,"portModePin4":12}]})", false,
         Modes{{12, 32}, {3, 32}, {3, 32}, {3, 32}}},
        {"element no object", R"({"typeId":1,"ports":[7,{"portModePin2":0,"portModePin4":4}]})", false,
         Modes{{3, 32}, {4, 0}, {3, 32}, {3, 32}}},
        {"five ports", R"({"typeId":1,"ports":[{},{},{},{},{}]})", false, untouched},
        {"typeId as fraction", R"({"typeId":1.0,"ports":[{"portModePin2":0,"portModePin4":4}]})", false, untouched},
        {"typeId of the other form", R"({"typeId":2,"ports":[{"portModePin2":0,"portModePin4":4}]})", false,
         untouched},
        {"no typeId", R"({"ports":[{"portModePin2":0,"portModePin4":4}]})", false, untouched},
        {"ports no array", R"({"typeId":1,"ports":{"portModePin2":0}})", false, untouched},
        {"no ports", R"({"typeId":1,"port0":{"portModePin2":0,"portModePin4":4}})", false, untouched},
        {"array root", "[1]", false, untouched},
        {"broken json", R"({"typeId":1,"ports":[)", false, untouched},
        {"empty file", "", false, untouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each row, so no file from an earlier row can be read by mistake.
        veltra::testing::TempDir dir;
        const auto path = (dir / "master1.json").string();
        writeFile(path, c.file);
        HostPortModes modes;
        // Must come before the load: the values differ from the defaults of HostPortModes, so a
        // load that resets a port is told apart from one that leaves it alone.
        modes.fill({3, 0x20});
        EXPECT_EQ(loadHostMasterFile(path, modes), c.ok);
        EXPECT_EQ(pairsOf(modes), c.modes);
    }
}

TEST(HostMasterFile, SaveWritesBothViewsOfThePortsAndLoadsBack) {
    veltra::testing::TempDir dir;
    const auto path = (dir / "master1.json").string();
    HostPortModes modes;
    // Index 2 is the third port, so the change has to appear under "port2" and in the third
    // element of "ports". The other ports show the default modes, 12 and 16.
    modes[2] = {4, 0x20};
    ASSERT_TRUE(saveHostMasterFile(path, modes));
    // The comparison covers the layout too: two spaces of indentation, keys in alphabetical order
    // and no newline at the end.
    EXPECT_EQ(fsutil::readWholeFile(path).value(),
              "{\n"
              "  \"port0\": {\n    \"portModePin2\": 16,\n    \"portModePin4\": 12\n  },\n"
              "  \"port1\": {\n    \"portModePin2\": 16,\n    \"portModePin4\": 12\n  },\n"
              "  \"port2\": {\n    \"portModePin2\": 32,\n    \"portModePin4\": 4\n  },\n"
              "  \"port3\": {\n    \"portModePin2\": 16,\n    \"portModePin4\": 12\n  },\n"
              "  \"ports\": [\n"
              "    {\n      \"portModePin2\": 16,\n      \"portModePin4\": 12\n    },\n"
              "    {\n      \"portModePin2\": 16,\n      \"portModePin4\": 12\n    },\n"
              "    {\n      \"portModePin2\": 32,\n      \"portModePin4\": 4\n    },\n"
              "    {\n      \"portModePin2\": 16,\n      \"portModePin4\": 12\n    }\n"
              "  ],\n"
              "  \"typeId\": 1\n"
              "}");
    HostPortModes back;
    // Zeros differ from every mode in the file, so the comparison below cannot pass on values the
    // load did not set. The load relies on the "ports" array; the "no ports" case above shows that
    // "port0" alone is refused.
    back.fill({0, 0});
    EXPECT_TRUE(loadHostMasterFile(path, back));
    EXPECT_EQ(pairsOf(back), pairsOf(modes));
}

TEST(EipMasterFile, SaveListsKeysAlphabeticallyAndLoadsBack) {
    veltra::testing::TempDir dir;
    const auto path = (dir / "master2.json").string();
    // The values are given by position, so a reordered member in EipMasterSettings would put them
    // in the wrong place. The text expected below would then no longer match.
    const EipMasterSettings settings{"192.168.1.20", 8, "26", "41", "AL1322", "123456", "2.1", 1000};
    ASSERT_TRUE(saveEipMasterFile(path, settings));
    EXPECT_EQ(fsutil::readWholeFile(path).value(),
              "{\n"
              "  \"firmwareRevision\": \"2.1\",\n"
              "  \"interval\": 1000,\n"
              "  \"ipAddress\": \"192.168.1.20\",\n"
              "  \"numberOfPorts\": 8,\n"
              "  \"productId\": \"41\",\n"
              "  \"productName\": \"AL1322\",\n"
              "  \"serialNumber\": \"123456\",\n"
              "  \"typeId\": 2,\n"
              "  \"vendorId\": \"26\"\n"
              "}");
    EipMasterSettings back;
    // 250 is the fallback for an unusable interval. It plays no part here, since the file holds
    // 1000.
    EXPECT_TRUE(loadEipMasterFile(path, back, 250));
    // Comparing the JSON of both objects covers the saved members in one step and needs no
    // comparison operator on the type.
    EXPECT_EQ(eipMasterFileJson(back), eipMasterFileJson(settings));
}

TEST(EipMasterFile, LoadTakesAnyNumberAsIntervalAndRepairsAMissingOne) {
    const struct {
        const char* name;
        const char* file;
        bool ok;
        // The refused files expect 500, which is the value a default EipMasterSettings starts
        // with, and not the fallback of 250.
        std::int64_t interval;
        // Set where the interval is missing, is text or does not fit 64 bits: loading then writes
        // the file anew. The text "750" is not converted but replaced by the fallback. 99.9 is
        // usable as 99 and leaves the file alone, and so does -20.
        bool rewritten;
    } cases[] = {
        {"integer", R"({"typeId":2,"ipAddress":"10.0.0.9","interval":750})", true, 750, false},
        {"fraction toward zero", R"({"typeId":2,"ipAddress":"10.0.0.9","interval":99.9})", true, 99, false},
        {"negative", R"({"typeId":2,"ipAddress":"10.0.0.9","interval":-20})", true, -20, false},
        {"missing", R"({"typeId":2,"ipAddress":"10.0.0.9"})", true, 250, true},
        {"text", R"({"typeId":2,"ipAddress":"10.0.0.9","interval":"750"})", true, 250, true},
        {"beyond 64 bits", R"({"typeId":2,"ipAddress":"10.0.0.9","interval":1e300})", true, 250, true},
        {"other form", R"({"typeId":1,"ipAddress":"10.0.0.9","interval":750})", false, 500, false},
        {"typeId as text", R"({"typeId":"2","ipAddress":"10.0.0.9"})", false, 500, false},
        {"broken", R"({"typeId":2,"ipAdd)", false, 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veltra::testing::TempDir dir;
        const auto path = (dir / "master2.json").string();
        writeFile(path, c.file);
        EipMasterSettings settings;
        EXPECT_EQ(loadEipMasterFile(path, settings, 250), c.ok);
        EXPECT_EQ(settings.interval, c.interval);
        // A refused file must not leave a half-filled object behind, so the address stays empty
        // even where the text contains one.
        EXPECT_EQ(settings.ipAddress, c.ok ? "10.0.0.9" : "");
        const std::string text = fsutil::readWholeFile(path).value();
        // Reads the file again after the load. An untouched file has to match the written text
        // byte for byte.
        EXPECT_EQ(text != c.file, c.rewritten);
        if (c.rewritten) {
            // The repaired value has to be in the file and not just in memory, so that the next
            // load finds a number there.
            EXPECT_EQ(json::parse(text)["interval"], 250);
        }
    }
}

TEST(EipMasterFile, MembersOfTheWrongTypeAreSkippedSilently) {
    veltra::testing::TempDir dir;
    const auto path = (dir / "master4.json").string();
    // A number, a negative count, a null and an array stand where other types are expected. The
    // productId, serialNumber and interval are well formed and placed between and after them,
    // which shows that loading goes on past a bad member.
    writeFile(path,
              R"({"typeId":2,"ipAddress":17,"numberOfPorts":-8,"vendorId":26,"productId":"41",)"
              R"("productName":null,"serialNumber":"99","firmwareRevision":["1"],"interval":500})");
    EipMasterSettings settings;
    // Filled in beforehand, so that a skipped member is told apart from one that was cleared.
    settings.ipAddress = "kept";
    settings.numberOfPorts = 4;
    settings.vendorId = "kept";
    // Unlike a mode of the wrong type in a host file, these members do not make the load fail.
    EXPECT_TRUE(loadEipMasterFile(path, settings, 250));
    EXPECT_EQ(settings.ipAddress, "kept");
    EXPECT_EQ(settings.numberOfPorts, 4);
    EXPECT_EQ(settings.vendorId, "kept");
    EXPECT_EQ(settings.productId, "41");
    EXPECT_EQ(settings.serialNumber, "99");
    EXPECT_EQ(settings.firmwareRevision, "");
}

}  // namespace
