// A co-processor link that cannot be set up ends linkvane with status 1 and
// the link's own line, every time: never with a signal while other threads
// (MQTT, REST) are still running and logging.
#include "common/testing/FreePort.h"
#include "common/testing/LinkvaneProcess.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A failure that depends on thread timing can spare a single run, so the same start is repeated
// this many times.
constexpr int kRuns = 50;

// Each test gets its own HOME with a finished config.json in it, so linkvane comes past its
// configuration and reaches the link set-up that is to fail.
class FatalLinkError : public ::testing::Test {
protected:
    void SetUp() override {
        if (fs::exists("/var/lib/linkvane")) {
            GTEST_SKIP() << "/var/lib/linkvane exists: linkvane would use it instead of the test's HOME";
        }
        // The MQTT thread is to be busy (connecting, logging) when the link fails.
        const char* broker = std::getenv("LV_MQTT_BROKER");
        // Without LV_MQTT_BROKER in the test's environment, the broker URL falls back to a port on
        // the loopback address.
        const nlohmann::json config{
            {"loglevel", "info"},
            {"mqttBrokerUrl", broker ? broker : "tcp://127.0.0.1:" + std::to_string(veltra::testing::freeLoopbackPort())},
            {"mqttInterval", 250},
            {"productInfo", "/nonexistent/product-info.json"},
            {"restIp", "127.0.0.1"},
            {"restPort", veltra::testing::freeLoopbackPort()},
        };
        const fs::path dir = home.path() / ".config" / "linkvane";
        fs::create_directories(dir);
        // The unnamed stream is flushed and closed at the end of this statement, so the file is
        // complete before a test starts linkvane.
        std::ofstream(dir / "config.json") << config.dump(2);
    }

    // Runs linkvane `kRuns` times with `environment`; each run must end by itself
    // with status 1 and print `line`.
    void expectCleanFailure(const std::vector<std::string>& environment, const std::string& line) {
        int failures = 0;
        // Three failures end the loop early: if every run hung, the test would give up after about
        // 60 s and not after 50 times 20 s.
        for (int run = 0; run < kRuns && failures < 3; ++run) {
            veltra::testing::LinkvaneChild linkvane(environment);
            const auto status = linkvane.waitForExit(20s);
            if (!status) {
                ADD_FAILURE() << "run " << run << " still running after 20 s\n" << linkvane.text();
                ++failures;
                continue;
            }
            // The signal is looked at first, since an exit code can be taken from a wait status
            // only when the program ended by exiting.
            if (WIFSIGNALED(*status)) {
                ADD_FAILURE() << "run " << run << " ended by signal " << WTERMSIG(*status) << "\n" << linkvane.text();
                ++failures;
            } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 1) {
                ADD_FAILURE() << "run " << run << " wait status " << *status << "\n" << linkvane.text();
                ++failures;
            } else if (linkvane.text().find(line) == std::string::npos) {
                ADD_FAILURE() << "run " << run << " lacks \"" << line << "\"\n" << linkvane.text();
                ++failures;
            } else if (linkvane.text().find("\n: ") != std::string::npos) {
                // The search text begins with a line break, so a colon inside a line, as in
                // "failed: reason", doesn't count; a line that begins with ": " does.
                ADD_FAILURE() << "run " << run << " has a stray line of only a reason\n" << linkvane.text();
                ++failures;
            }
        }
    }

    std::vector<std::string> baseEnvironment() const {
        return {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    }

    veltra::testing::TempDir home;
};

TEST_F(FatalLinkError, WithoutHardwareEveryRunExitsOneWithTheGpioLine) {
    // The expected line needs the opening of the chip to fail, which a machine with a real chip
    // can't promise.
    if (fs::exists("/dev/gpiochip0")) GTEST_SKIP() << "this machine has a GPIO chip";
    expectCleanFailure(baseEnvironment(), "Can't open GPIO Chip for BOOT0. (");
}

TEST_F(FatalLinkError, WithAMissingSimulatorSocketEveryRunExitsOneWithTheGpioLine) {
    auto environment = baseEnvironment();
    // The path lies in this test's fresh HOME, where nothing creates a socket, so connecting to
    // the simulator has to fail.
    environment.push_back("IOL_COPROCESSOR_SIM=" + (home.path() / "no-such.sock").string());
    expectCleanFailure(environment, "Can't open GPIO Chip for BOOT0. (");
}

}  // namespace
