// knobwatch as built, started as a service starts it: a session of its own, a
// configuration file, signals from outside.

#include "common/process/ChildProcess.h"
#include "common/testing/SpawnedProcess.h"
#include "knobwatch/tests/KnobTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using knobtest::eventually;
namespace fs = std::filesystem;

namespace {

const std::string kKnobwatch = std::string(LV_BINARY_DIR) + "/bin/knobwatch";

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// knobwatch in a session of its own (setsid: the child is no group leader, so
// it becomes the session leader itself, with this very pid), logging to a file.
class Knobwatch {
public:
    Knobwatch(const knobtest::Tree& tree, const std::string& config) : log_(tree.root() / "knobwatch.log") {
        if (!process_.start("/usr/bin/setsid", {kKnobwatch, "--config", config}, {}, log_.string())) {
            throw std::runtime_error("cannot start knobwatch");
        }
    }
    proctest::SpawnedProcess& process() { return process_; }
    std::string log() const { return readText(log_); }
    bool logs(const std::string& text) const { return log().find(text) != std::string::npos; }

    // Field 7 of /proc/PID/stat: the controlling terminal's device number, 0 for none.
    long controllingTerminal() const {
        std::istringstream stat(readText("/proc/" + std::to_string(process_.pid()) + "/stat"));
        std::string text = stat.str();
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 7 && fields >> field; ++i) {
        }
        return std::stol(field);
    }
    bool holds(const std::string& node) const {
        std::error_code ignored;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(process_.pid()) + "/fd", ignored)) {
            if (fs::read_symlink(fd.path(), ignored) == node) return true;
        }
        return false;
    }

private:
    fs::path log_;
    proctest::SpawnedProcess process_;
};

}  // namespace

// Started in its own session with a terminal as its button, knobwatch does not
// make that terminal its controlling one, so a hang-up is a read error that it
// logs and survives, not a SIGHUP that ends it without a line.
TEST(KnobwatchProgram, ATerminalAsTheButtonNeverBecomesItsControllingTerminal) {
    if (!fs::exists("/usr/bin/setsid")) GTEST_SKIP() << "no setsid";
    knobtest::Tree tree;
    knobtest::PtyButton button;
    Knobwatch knobwatch(tree, tree.writeConfig(tree.config(button.node())));
    ASSERT_TRUE(eventually([&] { return knobwatch.holds(button.node()); })) << knobwatch.log();
    EXPECT_EQ(knobwatch.controllingTerminal(), 0);

    button.hangUp();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(knobwatch.process().waitForExit(0ms).has_value()) << "ended by the hang-up: " << knobwatch.log();
    EXPECT_TRUE(eventually([&] { return knobwatch.logs(button.node()); })) << knobwatch.log();
    EXPECT_EQ(knobwatch.process().terminate(5s), 0) << knobwatch.log();
}

// SIGTERM while an action runs: the action's whole process group ends, the LEDs
// go dark, the log says so, and knobwatch ends with status 0 (the real press
// times: five short presses and a confirmation).
TEST(KnobwatchProgram, SigtermDuringAnActionEndsItsProcessGroupAndSwitchesTheLedsOff) {
    if (!fs::exists("/usr/bin/setsid")) GTEST_SKIP() << "no setsid";
    knobtest::Tree tree;
    knobtest::PtyButton button;
    knob::Config config = tree.config(button.node());
    config.actions[knob::kActivateSsh].cmd = tree.groupScript("ssh-on");
    config.actions[knob::kActivateSsh].reboot = true;
    Knobwatch knobwatch(tree, tree.writeConfig(config));
    ASSERT_TRUE(eventually([&] { return knobwatch.holds(button.node()); })) << knobwatch.log();
    for (int i = 0; i < 5; ++i) {
        button.press(150ms);
        std::this_thread::sleep_for(150ms);
    }
    button.press(2600ms);
    ASSERT_TRUE(eventually([&] { return tree.pidFrom("ssh-on.child") > 0; })) << knobwatch.log();
    const pid_t action = tree.pidFrom("ssh-on.pid");
    const pid_t child = tree.pidFrom("ssh-on.child");

    ::kill(knobwatch.process().pid(), SIGTERM);
    const auto status = knobwatch.process().waitForExit(10s);
    ASSERT_TRUE(status.has_value()) << "still running: " << knobwatch.log();
    EXPECT_EQ(*status, 0) << knobwatch.log();
    EXPECT_TRUE(eventually([&] { return knobtest::processGone(action) && knobtest::processGone(child); }, 5s))
        << "the action runs on";
    const std::string log = knobwatch.log();
    EXPECT_NE(log.find("Stopping on SIGTERM"), std::string::npos) << log;
    EXPECT_NE(log.find("Command \"" + config.actions[0].cmd + "\" was ended as knobwatch stops (signal: Terminated)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Stopped; the LEDs are off"), std::string::npos) << log;
    EXPECT_EQ(log.find("Rebooting"), std::string::npos) << log;
    const std::string ssh = tree.ledHistory("ssh");
    EXPECT_NE(ssh.find('1'), std::string::npos);
    EXPECT_EQ(ssh.back(), '0');
    EXPECT_EQ(tree.ledHistory("success").find('1'), std::string::npos);
    EXPECT_EQ(tree.ledHistory("failure").find('1'), std::string::npos);
}

// A configuration is a regular file of at most 1 MiB: a device or a pipe is
// refused at once, before it could be read without end (a memory limit keeps a
// regression from taking the machine's memory; sanitizers need their address
// space unlimited).
TEST(KnobwatchProgram, AConfigurationThatIsNoRegularFileIsRefusedAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::string limit;
#else
    const std::string limit = "ulimit -v 500000; ";
#endif
    knobtest::Tree tree;
    const fs::path pipe = tree.root() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& config : {std::string("/dev/zero"), pipe.string()}) {
        proc::Command command = proc::Command::shell(limit + "exec '" + kKnobwatch + "' --config '" + config + "'");
        command.timeout = 10s;
        const proc::Result result = proc::run(command);
        EXPECT_FALSE(result.timedOut) << config;
        EXPECT_EQ(result.exitStatus, 1) << config << ": " << result.error;
        EXPECT_NE(result.error.find("read " + config + ": not a regular file\n"), std::string::npos) << result.error;
    }
}
