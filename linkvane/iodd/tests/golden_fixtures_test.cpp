// Every IODD fixture in fixtures/ has either the JSON that iodd-dump prints
// for it (NAME.json) or the one error line its parse logs (NAME.err).
// To refresh after an intended change: iodd-dump F > NAME.json, or
// iodd-dump F 2> NAME.err, and review the difference.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/testing/LogCapture.h"
#include "linkvane/iodd/IoddDump.h"
#include "linkvane/iodd/IoddParser.h"

namespace {
namespace fs = std::filesystem;

// The path comes from a macro set at build time, not from the directory the test is started in.
const fs::path kFixtures = fs::path(LV_SOURCE_DIR) / "linkvane/iodd/tests/fixtures";

// Binary mode keeps line ends unchanged, which matters where the result is compared as plain text
// with logged lines. A file that cannot be opened gives an empty string, not an error, so
// existence has to be checked separately.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<fs::path> fixtures() {
    std::vector<fs::path> result;
    for (const auto& entry : fs::directory_iterator(kFixtures)) {
        if (entry.path().extension() == ".xml") {
            result.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order; sorting makes the fixtures run, and fail, in the
    // same order on every machine.
    std::sort(result.begin(), result.end());
    return result;
}

TEST(IoddGoldenFiles, EveryFixtureDumpsToItsExpectedJsonOrFailsWithItsExpectedLine) {
    std::vector<fs::path> all = fixtures();
    // Without a lower bound, an emptied fixture directory would let the loop below pass without
    // checking anything.
    ASSERT_GE(all.size(), 30u);
    for (const fs::path& xml : all) {
        fs::path json = fs::path(xml).replace_extension(".json");
        fs::path err = fs::path(xml).replace_extension(".err");
        // Comparing the two booleans for inequality works as an exclusive or: both files present
        // fails just as neither does.
        ASSERT_NE(fs::exists(json), fs::exists(err)) << xml << ": needs exactly one of .json and .err";

        Iodd::DumpRequest request;
        request.file = xml.string();
        std::string output, error;
        // A new capture for each fixture, so that the lines compared below come from this one
        // parse.
        veltra::testing::LogCapture log;
        bool ok = Iodd::runDump(request, output, error);
        if (fs::exists(json)) {
            EXPECT_TRUE(ok) << xml << ": " << log.text();
            // Both sides are parsed, so white space does not count, but ordered_json keeps keys in
            // file order and a changed key order is a difference.
            EXPECT_EQ(nlohmann::ordered_json::parse(output), nlohmann::ordered_json::parse(readFile(json))) << xml;
        } else {
            EXPECT_FALSE(ok) << xml;
            EXPECT_EQ(log.messages(), readFile(err)) << xml;
        }
    }
}

TEST(IoddGoldenFiles, TheDeferredReferenceFixtureWarnsAboutTheUndefinedDatatype) {
    Iodd::DumpRequest request;
    request.file = (kFixtures / "deferred-reference.xml").string();
    std::string output, error;
    veltra::testing::LogCapture log;
    // A reference to an undefined datatype is no parse failure: the dump succeeds and the log
    // carries a warning. The text() compared next includes the level, which messages() leaves out.
    EXPECT_TRUE(Iodd::runDump(request, output, error));
    EXPECT_EQ(log.text(), "[warning] Issue with referred data-type DT_Never which does not seem to exist\n");
}

// Names taken from the file reach the log escaped: neither a datatype id nor
// an element name with a line break can start a log line of its own.
TEST(IoddGoldenFiles, NamesFromTheFileAreEscapedInTheParserLines) {
    std::string xml = readFile(kFixtures / "deferred-reference.xml");
    const std::string id = "DT_Never";
    ASSERT_NE(xml.find(id), std::string::npos);
    // The character reference keeps the XML well formed and becomes a real line break only when
    // parsed, so the log has to turn it back into a backslash and an n.
    xml.replace(xml.find(id), id.size(), "DT_&#10;[error] forged");
    veltra::testing::LogCapture log;
    EXPECT_TRUE(Iodd::parseIoddText(xml));
    EXPECT_EQ(log.messages(), "Issue with referred data-type DT_\\n[error] forged which does not seem to exist\n");

    // The next comparison is for equality, so the warning from the first parse must go.
    log.clear();
    xml = readFile(kFixtures / "error-datatype-not-found.xml");
    xml.replace(xml.find("DT_Missing"), std::string("DT_Missing").size(), "DT_&#10;&#155;[2J");
    EXPECT_FALSE(Iodd::parseIoddText(xml));
    EXPECT_EQ(log.messages(), "Error in line 8, offset 102 in element 'DatatypeRef': Datatype 'DT_\\n\\u009b[2J' "
                              "not found in 'DatatypeCollection'\n");
}

TEST(IoddDumpTool, PrintsTheModelAndTheDecodedBytes) {
    // Runs the built tool through the shell and returns its exit code with what reached the pipe.
    // A code of -1 means that the pipe could not be opened or the tool did not exit normally.
    auto run = [](const std::string& args, const std::string& redirect = "2>&1") {
        std::string command = std::string(LV_BINARY_DIR) + "/bin/iodd-dump " + args + " " + redirect;
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return std::make_pair(-1, out);
        std::array<char, 4096> buffer;
        while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
        // pclose waits for the tool, so it comes after the output is read to its end; its result
        // is a wait status that must be unpacked to get the exit code.
        int status = pclose(pipe);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
    };
    std::string iodd = (fs::path(LV_SOURCE_DIR) / "sim/iodds/1234_70002_1.1/iodd.xml").string();
    auto [dumpStatus, dump] = run(iodd);
    ASSERT_EQ(dumpStatus, 0) << dump;
    EXPECT_EQ(nlohmann::json::parse(dump)["conditionIndex"], 80);

    // The four bytes read in order as 0x01F4 = 500, 0x5A = 90 and 01 for the switch, which has no
    // unit and so is absent from the units.
    auto [decodeStatus, decoded] = run(iodd + " --decode 01F45A01 --condition 1");
    ASSERT_EQ(decodeStatus, 0) << decoded;
    EXPECT_EQ(nlohmann::json::parse(decoded),
              nlohmann::json::parse(R"({"units": {"Distance": "mm", "Signal quality": "%"},
                                        "values": {"Distance": 500.0, "Signal quality": 90.0, "Switch": true}})"));

    auto [shortStatus, shortOut] = run(iodd + " --decode 01 --condition 1");
    EXPECT_EQ(shortStatus, 1);
    EXPECT_NE(shortOut.find("IODD bit length does not match data length"), std::string::npos);
    // Text that is not hex passes the argument parser and fails in runDump, hence 1; a missing
    // FILE is a usage error, hence 2.
    EXPECT_EQ(run(iodd + " --decode xyz").first, 1);
    EXPECT_EQ(run("").first, 2);

    // The parser's lines go to stderr, an error as its .err file holds it and
    // a warning after "Warning: "; stdout holds the JSON alone.
    const std::string broken = (kFixtures / "error-datatype-not-found.xml").string();
    // The shell applies redirections from left to right: stderr is joined to the pipe first, then
    // stdout alone is discarded. The other order would discard both.
    EXPECT_EQ(run(broken, "2>&1 >/dev/null"), std::make_pair(1, readFile(kFixtures / "error-datatype-not-found.err")));
    EXPECT_EQ(run(broken, "2>/dev/null"), std::make_pair(1, std::string()));
    const std::string warned = (kFixtures / "deferred-reference.xml").string();
    EXPECT_EQ(run(warned, "2>&1 >/dev/null"),
              std::make_pair(0, std::string("Warning: Issue with referred data-type DT_Never which does not seem to "
                                            "exist\n")));
    auto [warnedStatus, warnedJson] = run(warned, "2>/dev/null");
    ASSERT_EQ(warnedStatus, 0);
    EXPECT_EQ(nlohmann::ordered_json::parse(warnedJson),
              nlohmann::ordered_json::parse(readFile(fs::path(warned).replace_extension(".json"))));
}

}  // namespace
