#include "knobwatch/Daemon.h"
#include "knobwatch/PressTimer.h"
#include "knobwatch/ServiceButton.h"
#include "knobwatch/tests/KnobTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <thread>

using namespace std::chrono_literals;
using knob::Millis;
using knob::PressClass;
using knobtest::eventually;

namespace {

// A tenth of the real durations: classes are told apart by hundreds of
// milliseconds, far more than a loaded machine's scheduling delays.
knob::Timings tenthTimings() {
    knob::Timings t;
    // Short, confirmation, network and factory limits: 60 ms held is a short press, 300 ms a
    // confirmation, 700 ms no pattern, 1500 ms a network reset and 2500 ms a factory reset.
    t.durations = {Millis(200), Millis(400), Millis(1000), Millis(2000)};
    t.gap = Millis(300);
    t.resultTime = Millis(300);
    t.actionTimeout = Millis(1500);
    t.retryPause = Millis(50);
    return t;
}

// The daemon on its own thread, over the pty button and a temporary tree.
class RunningDaemon {
public:
    // The default reboot path names no program, so a test without its own reboot script cannot
    // restart the machine it runs on.
    RunningDaemon(const knob::Config& config, knob::Timings timings, std::string reboot = "/nonexistent/reboot")
        : daemon_(config, timings, std::move(reboot)), thread_([this] { daemon_.run(); }) {}
    ~RunningDaemon() {
        daemon_.stop();
        thread_.join();
    }

private:
    // Declared before thread_, because members are built in this order and the thread uses daemon_
    // as soon as it starts.
    knob::Daemon daemon_;
    std::thread thread_;
};

// 60 ms is below the 200 ms limit of a short press and the 60 ms pause below the 300 ms gap, so
// under tenthTimings the presses add up to one count.
void shortPresses(knobtest::PtyButton& button, int count) {
    for (int i = 0; i < count; ++i) {
        button.press(60ms);
        std::this_thread::sleep_for(60ms);
    }
}

bool lit(const std::string& history) { return history.find('1') != std::string::npos; }
// Looks at the last level written; an empty history is not off, so waiting for this also waits for
// the LED to have been used.
bool off(const std::string& history) { return !history.empty() && history.back() == '0'; }

// Presses made while an action and its result time run go unseen: wait until the
// result LED is dark again, and a little, before pressing on.
void awaitResult(const knobtest::Tree& tree, const char* led) {
    EXPECT_TRUE(eventually([&] { return off(tree.ledHistory(led)); }));
    std::this_thread::sleep_for(150ms);
}

}  // namespace

TEST(PressClassification, EachThresholdReachedCountsAsPassed) {
    // The defaults of Durations; the cases sit on each threshold and 1 ms below it, such as 3999
    // for Confirmation and 4000 for None.
    const knob::Durations real;
    const struct {
        int ms;
        PressClass expected;
    } cases[] = {
        {0, PressClass::Short},           {1500, PressClass::Short},        {1999, PressClass::Short},
        {2000, PressClass::Confirmation}, {3000, PressClass::Confirmation}, {3999, PressClass::Confirmation},
        {4000, PressClass::None},         {6000, PressClass::None},         {9999, PressClass::None},
        {10000, PressClass::NetworkReset}, {15000, PressClass::NetworkReset}, {19999, PressClass::NetworkReset},
        {20000, PressClass::FactoryReset}, {25000, PressClass::FactoryReset},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(knob::classifyPress(real, Millis(c.ms)), c.expected) << c.ms << " ms";
    }
}

TEST(PressClassification, InputRecordsDecodeAndShortOnesAreRefused) {
    unsigned char record[24] = {};
    const std::uint16_t type = 1, code = 148;
    const std::int32_t value = 2;
    std::memcpy(record + 16, &type, 2);
    std::memcpy(record + 18, &code, 2);
    std::memcpy(record + 20, &value, 4);
    knob::InputEvent event;
    EXPECT_EQ(knob::extractEventData(record, 24, event), "");
    EXPECT_EQ(event.type, 1);
    EXPECT_EQ(event.code, 148);
    EXPECT_EQ(event.value, 2);
    EXPECT_EQ(knob::extractEventData(record, 23, event), "byte slice length of 23 is too short");
}

TEST(ButtonDaemon, PressesThroughTheInputDeviceAreClassifiedByHowLongTheyAreHeld) {
    knobtest::Tree tree;
    knobtest::PtyButton button;
    knobtest::LogCapture log;
    RunningDaemon daemon(tree.config(button.node()), tenthTimings());

    // Key-repeat events and events of another key come in while each is held.
    button.press(100ms);
    EXPECT_TRUE(eventually([&] { return log.contains("Short button press detected (<2000ms)"); }));
    std::this_thread::sleep_for(400ms);  // past the gap: the count starts again
    button.press(700ms);
    EXPECT_TRUE(eventually([&] { return log.contains("Button press detected which corresponds to no pattern"); }));
    button.press(300ms);
    EXPECT_TRUE(eventually([&] { return log.contains("Button press confirmation detected"); }));
    button.press(1500ms);
    EXPECT_TRUE(eventually([&] { return log.contains("Long button press detected (>10000ms ... <20000ms)"); }));
    EXPECT_TRUE(eventually([&] { return tree.ran().size() == 1; }));
    awaitResult(tree, "success");
    button.press(2500ms);
    EXPECT_TRUE(eventually([&] { return log.contains("Extra button press detected (>20000ms)"); }));
    EXPECT_TRUE(eventually([&] { return tree.ran().size() == 2; }));
    EXPECT_EQ(tree.ran(), (std::vector<std::string>{"network", "factory"}));
    // The confirmation press came without five short ones: nothing ran for it.
    const std::string root = tree.root().string();
    EXPECT_FALSE(log.contains("\"" + root + "/ssh\""));
}

TEST(ButtonDaemon, AReleaseWrittenRightAfterThePressIsNotLost) {
    knobtest::Tree tree;
    knobtest::PtyButton button;
    knobtest::LogCapture log;
    RunningDaemon daemon(tree.config(button.node()), tenthTimings());
    for (int i = 0; i < 3; ++i) {
        // Both records can be queued before the daemon has dealt with the first; the release is
        // found because the device stays open between the two waits.
        button.down();
        button.up();
    }
    EXPECT_TRUE(eventually([&] {
        const std::string text = log.text();
        std::size_t n = 0;
        for (auto at = text.find("Short button press"); at != std::string::npos; at = text.find("Short button press", at + 1)) {
            ++n;
        }
        return n == 3;
    }));
}

TEST(ButtonDaemon, AReleaseThatNeverComesRunsNothing) {
    knobtest::Tree tree;
    knobtest::PtyButton button;
    knobtest::LogCapture log;
    {
        // Lives in a block of its own, so the daemon has been stopped before the checks below;
        // they also cover the stop in the middle of a held press.
        RunningDaemon daemon(tree.config(button.node()), tenthTimings());
        button.down();
        // Past the factory-reset threshold the reset LED blinks fast, and waits.
        std::this_thread::sleep_for(2500ms);
        EXPECT_TRUE(lit(tree.ledHistory("reset")));
    }
    EXPECT_TRUE(tree.ran().empty());
    EXPECT_FALSE(log.contains("Extra button press detected"));
}

TEST(ButtonDaemon, FiveShortPressesAndAConfirmationRunTheSshActionAndLightSuccess) {
    knobtest::Tree tree;
    knobtest::PtyButton button;
    knobtest::LogCapture log;
    RunningDaemon daemon(tree.config(button.node()), tenthTimings());
    shortPresses(button, 5);
    EXPECT_TRUE(eventually([&] { return log.contains("Button pressed 5 times shortly"); }));
    EXPECT_TRUE(lit(tree.ledHistory("ssh")));
    button.press(300ms);
    EXPECT_TRUE(eventually([&] { return tree.ran() == std::vector<std::string>{"ssh"}; }));
    EXPECT_TRUE(eventually([&] { return off(tree.ledHistory("success")); }));
    EXPECT_TRUE(lit(tree.ledHistory("success")));
    EXPECT_FALSE(lit(tree.ledHistory("failure")));
    EXPECT_TRUE(off(tree.ledHistory("ssh")));
    EXPECT_TRUE(log.contains("Command \"" + tree.root().string() + "/ssh\" will be triggered"));
    EXPECT_TRUE(log.contains("Output:\noutput of ssh"));
}

TEST(ButtonDaemon, SixShortPressesOrAPauseDisarmTheSshActivation) {
    knobtest::Tree tree;
    knobtest::PtyButton button;
    knobtest::LogCapture log;
    RunningDaemon daemon(tree.config(button.node()), tenthTimings());
    // The sixth press goes beyond the armed count of five, and the SSH LED lit by the fifth has to
    // go dark.
    shortPresses(button, 6);
    EXPECT_TRUE(eventually([&] { return log.contains("Button pressed more than 5 times shortly"); }));
    EXPECT_TRUE(off(tree.ledHistory("ssh")));

    shortPresses(button, 5);
    std::this_thread::sleep_for(500ms);  // the gap runs out: the armed LED goes dark
    EXPECT_TRUE(eventually([&] { return log.contains("Timout between button presses reached!"); }));
    button.press(300ms);
    EXPECT_TRUE(eventually([&] { return log.contains("Button press confirmation detected"); }));
    // Gives a script started by mistake time to leave its name before the list is checked for
    // being empty.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(tree.ran().empty());
    EXPECT_TRUE(off(tree.ledHistory("ssh")));
}

TEST(ButtonDaemon, ATooLongConfirmationSwitchesTheArmedLedOff) {
    knobtest::Tree tree;
    knobtest::PtyButton button;
    knobtest::LogCapture log;
    RunningDaemon daemon(tree.config(button.node()), tenthTimings());
    shortPresses(button, 5);
    // Past the 400 ms confirmation limit but short of the 1000 ms network reset, so the press
    // falls in the band that means nothing.
    button.press(500ms);
    EXPECT_TRUE(eventually([&] { return log.contains("No action will be triggered!"); }));
    EXPECT_TRUE(log.contains("Button press to long for confirmation!"));
    EXPECT_TRUE(off(tree.ledHistory("ssh")));
    EXPECT_TRUE(tree.ran().empty());
}

TEST(ButtonDaemon, DisabledActionsRunNothingAndRebootFollowsOnlyWhereConfigured) {
    knobtest::Tree tree;
    knobtest::PtyButton button;
    knobtest::LogCapture log;
    knob::Config config = tree.config(button.node());
    config.actions[knob::kNetworkReset].enabled = false;
    config.actions[knob::kFactoryReset].reboot = true;
    // A script in place of the reboot command, so that a reboot shows up as one more name in the
    // list.
    RunningDaemon daemon(config, tenthTimings(), tree.script("reboot"));

    button.press(1500ms);
    EXPECT_TRUE(eventually([&] { return log.contains("Action is not enabled!"); }));
    // The reset LED starts at the threshold while the key is still held, before the disabled
    // action is looked at, so it has to be switched off again.
    EXPECT_TRUE(eventually([&] { return off(tree.ledHistory("reset")); }));
    EXPECT_TRUE(tree.ran().empty());

    button.press(2500ms);
    EXPECT_TRUE(eventually([&] { return tree.ran().size() == 2; }));
    EXPECT_EQ(tree.ran(), (std::vector<std::string>{"factory", "reboot"}));
    EXPECT_TRUE(log.contains("Rebooting the system ..."));
}

TEST(ButtonDaemon, FailingMissingAndHangingCommandsLightFailureAndTheDaemonGoesOn) {
    knobtest::Tree tree;
    knobtest::PtyButton button;
    knobtest::LogCapture log;
    knob::Config config = tree.config(button.node());
    config.actions[knob::kNetworkReset].cmd = tree.script("failing", 3);
    // Sleeps for 30 s, far past both the 1.5 s action limit and the 15 s bound below, so waiting
    // for it to finish would fail the test.
    config.actions[knob::kFactoryReset].cmd = tree.script("hanging", 0, 30);
    RunningDaemon daemon(config, tenthTimings());

    button.press(1500ms);
    EXPECT_TRUE(eventually([&] { return log.contains("exit status 3"); }));
    awaitResult(tree, "failure");
    EXPECT_TRUE(lit(tree.ledHistory("failure")));

    // The hanging one is ended after the action time-out (1.5 s here).
    const auto start = std::chrono::steady_clock::now();
    button.press(2500ms);
    EXPECT_TRUE(eventually([&] { return log.contains("did not end within 1500 ms"); }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    // The failure file still ends in 0 from the first command, so awaitResult alone could return
    // before the second signal has begun.
    std::this_thread::sleep_for(300ms);
    awaitResult(tree, "failure");

    // Still watching the button afterwards.
    button.press(100ms);
    EXPECT_TRUE(eventually([&] { return log.contains("Short button press detected"); }));
    EXPECT_FALSE(lit(tree.ledHistory("success")));
}

// A stop while an action runs ends the action's whole process group at once;
// its result is not shown and the reboot it asks for does not follow.
TEST(ButtonDaemon, AStopDuringAnActionEndsItsGroupAndNeitherShowsAResultNorReboots) {
    knobtest::Tree tree;
    knobtest::PtyButton button;
    knobtest::LogCapture log;
    knob::Config config = tree.config(button.node());
    config.actions[knob::kFactoryReset].cmd = tree.groupScript("factory-reset");
    config.actions[knob::kFactoryReset].reboot = true;
    knob::Timings timings = tenthTimings();
    timings.actionTimeout = Millis(20000);
    auto daemon = std::make_unique<RunningDaemon>(config, timings, tree.script("reboot"));
    button.press(2500ms);
    ASSERT_TRUE(eventually([&] { return tree.pidFrom("factory-reset.child") > 0; })) << log.text();
    const pid_t action = tree.pidFrom("factory-reset.pid");
    const pid_t child = tree.pidFrom("factory-reset.child");

    const auto stopping = std::chrono::steady_clock::now();
    daemon.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_TRUE(eventually([&] { return knobtest::processGone(action) && knobtest::processGone(child); }, 5s));
    EXPECT_TRUE(tree.ran().empty()) << "rebooted";
    EXPECT_FALSE(lit(tree.ledHistory("failure")));
    EXPECT_FALSE(lit(tree.ledHistory("success")));
    EXPECT_TRUE(lit(tree.ledHistory("reset")));
    EXPECT_TRUE(off(tree.ledHistory("reset")));
    EXPECT_TRUE(log.contains("was ended as knobwatch stops (signal: Terminated)")) << log.text();
}

TEST(ButtonDaemon, ACommandThatCannotBeStartedLightsFailure) {
    knobtest::Tree tree;
    knobtest::PtyButton button;
    knobtest::LogCapture log;
    knob::Config config = tree.config(button.node());
    config.actions[knob::kNetworkReset].cmd = (tree.root() / "removed-since-start").string();
    RunningDaemon daemon(config, tenthTimings());
    button.press(1500ms);
    EXPECT_TRUE(eventually([&] { return log.contains("Error occured while executing the command"); }));
    awaitResult(tree, "failure");
    EXPECT_TRUE(lit(tree.ledHistory("failure")));
    EXPECT_TRUE(log.contains("Output:\n"));
}

TEST(ButtonDaemon, AnInputDeviceThatCannotBeOpenedIsRetriedWithoutSpinning) {
    knobtest::Tree tree;
    knobtest::LogCapture log;
    knob::Timings timings = tenthTimings();
    timings.retryPause = Millis(200);
    {
        RunningDaemon daemon(tree.config((tree.root() / "no-such-input").string()), timings);
        std::this_thread::sleep_for(1000ms);
    }
    const std::string text = log.text();
    // Counts log lines by their newlines. With a 200 ms pause about five attempts fit into one
    // second; 2 to 8 leaves room for a slow machine, while a loop without the pause would log far
    // more.
    const auto failures = std::count(text.begin(), text.end(), '\n');
    EXPECT_GE(failures, 2);
    EXPECT_LE(failures, 8);
    EXPECT_NE(text.find("no such file or directory"), std::string::npos);
}

TEST(SysfsLedRates, BlinkingWritesAlternateAtTheFrequencyAndSteadyWritesOnce) {
    knobtest::Tree tree;
    for (const unsigned hz : {1u, 5u}) {
        knobtest::RecordingLedFile file(tree.root() / ("fifo-" + std::to_string(hz)));
        knob::SysfsLed led(file.path());
        led.start(hz);
        // At 1 Hz the level changes every 500 ms, at 0, 500 and so on to 3000 ms, which gives
        // seven writes and the final off; at 5 Hz it changes every 100 ms. Both runs pass the
        // minimum of six.
        std::this_thread::sleep_for(hz == 1 ? 3200ms : 1300ms);
        led.stop();
        ASSERT_TRUE(eventually([&] { return !file.writes().empty() && file.writes().back().level == '0'; }));
        const auto writes = file.writes();
        ASSERT_GE(writes.size(), 6u) << hz << " Hz";
        // Leaves out the last write: it is the off from stop(), which may follow a 1 or a 0 and so
        // need not alternate.
        for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
            EXPECT_EQ(writes[i].level, i % 2 == 0 ? '1' : '0') << i;
        }
        // Average half period over the whole run, without the final "off".
        const double expected = 1000.0 / (2 * hz);
        // With n writes the last blink has index n - 2, which lies n - 2 half periods after index
        // 0. Eight writes at 1 Hz: 3000 ms over 6 steps gives 500 ms.
        const double span = std::chrono::duration<double, std::milli>(writes[writes.size() - 2].at - writes[0].at).count();
        const double mean = span / static_cast<double>(writes.size() - 2);
        EXPECT_NEAR(mean, expected, expected * 0.1) << hz << " Hz";
    }
    knobtest::RecordingLedFile steady(tree.root() / "fifo-steady");
    knob::SysfsLed led(steady.path());
    led.start(0);
    std::this_thread::sleep_for(300ms);
    led.stop();
    // One write to switch on and one to switch off; a third would mean that a steady LED was being
    // rewritten.
    ASSERT_TRUE(eventually([&] { return steady.writes().size() == 2; }));
    EXPECT_EQ(steady.writes()[0].level, '1');
    EXPECT_EQ(steady.writes()[1].level, '0');
}

TEST(SysfsLedRates, AMissingLedFileNeitherEndsTheDaemonNorBlocksItsStop) {
    knobtest::LogCapture log;
    knob::SysfsLed led("/nonexistent/brightness");
    led.start(5);
    led.stop();
    led.stop();
    EXPECT_TRUE(log.contains("Can't open LED file /nonexistent/brightness"));
}

TEST(ButtonDaemonRealDurations, FiveShortPressesAndAConfirmationAtTheRealTimes) {
    knobtest::Tree tree;
    knobtest::PtyButton button;
    knobtest::LogCapture log;
    knob::Timings real;
    real.resultTime = Millis(300);  // the result LED's time is not part of the classes
    RunningDaemon daemon(tree.config(button.node()), real);
    // Five times 500 ms held and 500 ms apart, then 3000 ms, which lies between the real limits of
    // 2000 and 4000 ms; the presses alone take 8 s.
    for (int i = 0; i < 5; ++i) {
        button.press(500ms);
        std::this_thread::sleep_for(500ms);
    }
    button.press(3000ms);
    EXPECT_TRUE(eventually([&] { return tree.ran() == std::vector<std::string>{"ssh"}; }));
    EXPECT_TRUE(eventually([&] { return off(tree.ledHistory("success")); }));
    EXPECT_TRUE(lit(tree.ledHistory("success")));
}
