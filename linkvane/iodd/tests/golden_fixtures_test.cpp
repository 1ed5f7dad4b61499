// Every IODD fixture in fixtures/ has either the JSON that iodd-dump prints
// for it (NAME.json) or the one error line its parse writes (NAME.err).
// To refresh after an intended change: iodd-dump F > NAME.json, or
// iodd-dump F 2> NAME.err, and review the difference.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "linkvane/iodd/IoddDump.h"

namespace {
namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(LV_SOURCE_DIR) / "linkvane/iodd/tests/fixtures";

// Binary mode keeps line ends as they are, so an .err file can be compared byte for byte. The
// stream is not checked, and a path that cannot be opened yields an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Looks at the top level of the directory only. The iteration order is unspecified, so the sort
// makes failures appear in the same order on each run.
std::vector<fs::path> fixtures() {
    std::vector<fs::path> result;
    for (const auto& entry : fs::directory_iterator(kFixtures)) {
        if (entry.path().extension() == ".xml") {
            result.push_back(entry.path());
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

TEST(IoddGoldenFiles, EveryFixtureDumpsToItsExpectedJsonOrFailsWithItsExpectedLine) {
    std::vector<fs::path> all = fixtures();
    // Without a lower bound, a wrong or emptied directory would let the loop pass with nothing
    // checked.
    ASSERT_GE(all.size(), 30u);
    for (const fs::path& xml : all) {
        // replace_extension() changes the path in place, so it works on a copy and xml stays
        // usable for the request and the messages.
        fs::path json = fs::path(xml).replace_extension(".json");
        fs::path err = fs::path(xml).replace_extension(".err");
        // The two results differ only when one file exists and the other does not. Both or neither
        // stops the test.
        ASSERT_NE(fs::exists(json), fs::exists(err)) << xml << ": needs exactly one of .json and .err";

        Iodd::DumpRequest request;
        request.file = xml.string();
        std::string output, error;
        // Only the dump runs between the two capture calls, so stderrText holds its lines alone.
        testing::internal::CaptureStderr();
        bool ok = Iodd::runDump(request, output, error);
        std::string stderrText = testing::internal::GetCapturedStderr();
        if (fs::exists(json)) {
            EXPECT_TRUE(ok) << xml << ": " << stderrText;
            // ordered_json keeps keys in document order and compares them in that order, so
            // swapped members fail while different spacing does not. Output that is not JSON makes
            // parse() throw, which also fails the test.
            EXPECT_EQ(nlohmann::ordered_json::parse(output), nlohmann::ordered_json::parse(readFile(json))) << xml;
        } else {
            EXPECT_FALSE(ok) << xml;
            EXPECT_EQ(stderrText, readFile(err)) << xml;
        }
    }
}

// The golden test shows stderr only as a failure message when a .json file exists, so a lost or
// changed warning beside a successful dump has to be caught here.
TEST(IoddGoldenFiles, TheDeferredReferenceFixtureWarnsAboutTheUndefinedDatatype) {
    Iodd::DumpRequest request;
    request.file = (kFixtures / "deferred-reference.xml").string();
    std::string output, error;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Iodd::runDump(request, output, error));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Issue with referred data-type DT_Never which does not seem to exist\n");
}

TEST(IoddDumpTool, PrintsTheModelAndTheDecodedBytes) {
    // Runs the built tool through the shell with stderr merged into the output. The status is -1
    // if the pipe cannot be opened or the process did not exit normally.
    auto run = [](const std::string& args) {
        std::string command = std::string(LV_BINARY_DIR) + "/bin/iodd-dump " + args + " 2>&1";
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return std::make_pair(-1, out);
        std::array<char, 4096> buffer;
        while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
        int status = pclose(pipe);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
    };
    std::string iodd = (fs::path(LV_SOURCE_DIR) / "sim/iodds/1234_70002_1.1/iodd.xml").string();
    auto [dumpStatus, dump] = run(iodd);
    ASSERT_EQ(dumpStatus, 0) << dump;
    EXPECT_EQ(nlohmann::json::parse(dump)["conditionIndex"], 80);

    // The four bytes match the expected values in order: 0x01F4 is 500, 0x5A is 90, and the final
    // 01 gives true.
    auto [decodeStatus, decoded] = run(iodd + " --decode 01F45A01 --condition 1");
    ASSERT_EQ(decodeStatus, 0) << decoded;
    EXPECT_EQ(nlohmann::json::parse(decoded),
              nlohmann::json::parse(R"({"units": {"Distance": "mm", "Signal quality": "%"},
                                        "values": {"Distance": 500.0, "Signal quality": 90.0, "Switch": true}})"));

    // One byte instead of four: the tool must report the mismatch, not decode a part.
    auto [shortStatus, shortOut] = run(iodd + " --decode 01 --condition 1");
    EXPECT_EQ(shortStatus, 1);
    EXPECT_NE(shortOut.find("IODD bit length does not match data length"), std::string::npos);
    EXPECT_EQ(run(iodd + " --decode xyz").first, 1);
    // A call without arguments ends with status 2, distinct from the 1 of a failed decode.
    EXPECT_EQ(run("").first, 2);
}

}  // namespace
