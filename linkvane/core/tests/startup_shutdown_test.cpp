// Runs the real linkvane binary with a fresh HOME and checks what it logs,
// what it writes and how it ends.
#include "linkvane/core/tests/DefaultConfig.h"
#include "common/testing/LinkvaneProcess.h"
#include "common/testing/TempDir.h"

#include "common/buildinfo/BuildInfo.h"
#include "common/fs/ReadFile.h"
#include "sim/coprocessor/tests/CoprocessorSimProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using veltra::testing::LinkvaneChild;

namespace {

const char* const kDefaultConfig = lvtest::kDefaultConfigFile;

// Start-up lines, in the order they must appear: the build's own version, commit and time.
const std::vector<std::string> kStartupLines = {
    "] [info] linkvane v" + buildinfo::getVersion() + "\n",
    "] [info] GIT RefSpec: " + buildinfo::getGitRefSpec(),
    "   BuildNo.: " + buildinfo::getBuildNumber() + "\n",
    "] [info] GIT Commit:  " + buildinfo::getGitCommit(),
    " BuildTS: " + buildinfo::getBuildTimestamp() + "\n",
    "] [info] Using config-location: ",
};

// Shutdown lines, each of which must appear, in this order.
const std::vector<std::string> kShutdownLines = {
    "] [info] Shutting down...",
    "] [info] Done joining DataGatherer threads.",
    "] [info] Done joining MQTT threads.",
    "] [info] Done joining ScriptingEngine threads.",
    "] [info] Done joining DataSelector threads.",
    "] [info] Done joining API threads.",
};

// Where each line of `lines` first appears after the one before; npos when missing.
std::vector<std::size_t> positionsInOrder(const std::string& text, const std::vector<std::string>& lines,
                                          std::size_t from = 0) {
    // A missing line gives npos but leaves `from` where it was, so the lines after it are still
    // searched for. With the text "a c" and the lines a, b and c the result is 0, npos, 2, which
    // names b alone as the missing one.
    std::vector<std::size_t> positions;
    for (const auto& line : lines) {
        const auto found = text.find(line, from);
        positions.push_back(found);
        if (found != std::string::npos) {
            // Going on behind the whole match means that a line listed twice must also appear
            // twice in the text.
            from = found + line.size();
        }
    }
    return positions;
}

// GoogleTest builds this fixture anew for each test, so each one has an empty HOME and a simulated
// co-processor of its own. Both members exist before SetUp runs and outlive the linkvane children,
// which are local to the test bodies.
class StartupShutdown : public ::testing::Test {
protected:
    void SetUp() override {
        if (fs::exists("/var/lib/linkvane")) {
            GTEST_SKIP() << "/var/lib/linkvane exists: linkvane would use it instead of the test's HOME";
        }
    }
    // The on-board master's co-processor is the simulated one (no SPI or GPIO here).
    std::vector<std::string> environmentWithHome() const {
        return {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "IOL_COPROCESSOR_SIM=" + coprocessor.socketPath()};
    }
    fs::path configDir() const { return home.path() / ".config" / "linkvane"; }
    void writeConfig(const std::string& text) const {
        fs::create_directories(configDir());
        // Binary mode keeps the text byte for byte, and the unnamed stream is closed when the
        // statement ends, before a child can read the file.
        std::ofstream(configDir() / "config.json", std::ios::binary) << text;
    }
    // Stops it with `signal` and checks the orderly end.
    static void expectOrderlyShutdown(LinkvaneChild& linkvane, int signal) {
        // Taken before the signal goes out, so the measured time covers the whole shutdown.
        const auto sent = std::chrono::steady_clock::now();
        linkvane.send(signal);
        const auto status = linkvane.waitForExit(2s);
        // A failed ASSERT leaves this helper but not the test that called it. It stands before the
        // checks below because they dereference `status`.
        ASSERT_TRUE(status.has_value()) << "still running 2 s after signal " << signal << "\n" << linkvane.text();
        EXPECT_LE(std::chrono::steady_clock::now() - sent, 2s);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;

        // The search covers the complete output from its beginning, so the shutdown lines are
        // checked for their order among themselves.
        const auto positions = positionsInOrder(linkvane.text(), kShutdownLines);
        for (std::size_t i = 0; i < kShutdownLines.size(); ++i) {
            EXPECT_NE(positions[i], std::string::npos)
                << "missing or out of order: " << kShutdownLines[i] << "\n" << linkvane.text();
        }
    }

    veltra::testing::TempDir home;
    veltra::sim::testing::CoprocessorSimProcess coprocessor;
};

TEST_F(StartupShutdown, EachSignalEndsTheProgramInOrder) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        // The three rounds share one HOME. Without this, the second round would find the
        // config.json written by the first and wouldn't report a missing configuration.
        fs::remove_all(configDir());
        LinkvaneChild linkvane(environmentWithHome());
        // The signal must not arrive during start-up, and the checks below read what has been
        // collected so far, so the round first waits for this late start-up text.
        ASSERT_TRUE(linkvane.waitForOutput(" gatherers")) << linkvane.text();

        const std::string& out = linkvane.text();
        for (const auto position : positionsInOrder(out, kStartupLines)) {
            EXPECT_NE(position, std::string::npos) << out;
        }
        // This search begins at the start of the output again. It repeats the config-location
        // line, now with the full path, to tie the lines after it to this test's HOME.
        const auto after = positionsInOrder(
            out,
            {"] [info] Using config-location: " + configDir().string() + "\n",
             "] [warning] Failed to load configuration.",
             "] [info] No configuration found. Creating new configuration.", "] [info] Startup time ",
             "] [info] Initialized "});
        for (const auto position : after) {
            EXPECT_NE(position, std::string::npos) << out;
        }
        EXPECT_EQ(fsutil::readWholeFile(configDir() / "config.json").value_or("<missing>"), kDefaultConfig);
        expectOrderlyShutdown(linkvane, signal);
    }
}

TEST_F(StartupShutdown, InvalidEntriesAreReportedRepairedAndTheProgramRuns) {
    // Two entries are unusable: 70000 is above the highest port number, 65535, and the interval is
    // a word. The third is valid and has to survive the repair.
    writeConfig(R"({"restPort": 70000, "mqttInterval": "fast", "productInfo": "/nonexistent/product-info.json"})");
    LinkvaneChild linkvane(environmentWithHome());
    ASSERT_TRUE(linkvane.waitForOutput(" gatherers")) << linkvane.text();
    const auto positions = positionsInOrder(
        linkvane.text(), {"] [warning] Configuration contains invalid entries! Using defaults...",
                          "] [info] No configuration found. Creating new configuration.", "] [info] Initialized "});
    for (const auto position : positions) {
        EXPECT_NE(position, std::string::npos) << linkvane.text();
    }
    // The expected file is the default configuration with the one valid entry kept. nlohmann's
    // json sorts its keys, so the order in which entries are set here doesn't affect the dumped
    // text.
    json expected = json::parse(kDefaultConfig);
    expected["productInfo"] = "/nonexistent/product-info.json";
    EXPECT_EQ(fsutil::readWholeFile(configDir() / "config.json").value_or(""),
              expected.dump(2, ' ', false));
    expectOrderlyShutdown(linkvane, SIGTERM);
}

TEST_F(StartupShutdown, LogLevelOffKeepsOnlyTheLinesBeforeItIsApplied) {
    json config = json::parse(kDefaultConfig);
    config["loglevel"] = "off";
    writeConfig(config.dump(2));
    LinkvaneChild linkvane(environmentWithHome());
    // This line still appears with the level "off" in the file, because it is logged before that
    // level takes effect.
    ASSERT_TRUE(linkvane.waitForOutput("] [info] Configuration loaded.")) << linkvane.text();
    // Nothing more is printed, so give start-up a moment to be past the wait's start.
    std::this_thread::sleep_for(300ms);
    // expectOrderlyShutdown can't be used here: it demands the shutdown lines, which this log
    // level suppresses. The end is judged by the wait status alone.
    linkvane.send(SIGTERM);
    const auto status = linkvane.waitForExit(2s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << linkvane.text();
    EXPECT_EQ(linkvane.text().find("Startup time"), std::string::npos) << linkvane.text();
    EXPECT_EQ(linkvane.text().find("Shutting down..."), std::string::npos) << linkvane.text();
}

TEST_F(StartupShutdown, UnusableConfigLocationEndsWithAnErrorAndStatusOne) {
    // A regular file can't contain directories, so no configuration folder can be created below a
    // HOME that points to it.
    std::ofstream(home / "plain-file") << "x";
    const struct {
        const char* name;
        std::vector<std::string> environment;
        const char* message;
    } cases[] = {
        {"no HOME", {"PATH=/usr/bin:/bin"}, "] [error] Could not determine HOME directory"},
        {"HOME is a file", {"HOME=" + (home / "plain-file").string(), "PATH=/usr/bin:/bin"}, "] [error] "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkvaneChild linkvane(c.environment);
        const auto status = linkvane.waitForExit(10s);
        // Ends the whole test at the first case that hangs, before `status` is dereferenced.
        ASSERT_TRUE(status.has_value()) << linkvane.text();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << linkvane.text();
        EXPECT_NE(linkvane.text().find(c.message), std::string::npos) << linkvane.text();
        // The absence of this line shows that the program gave up before its start-up was
        // complete.
        EXPECT_EQ(linkvane.text().find("Startup time"), std::string::npos);
    }
}

}  // namespace
