// scripts/seriesfeed-tree as a newcomer uses it: the two commands it prints put one
// measurement into its database and read it back, and Ctrl-C ends it all and
// removes its tree.
#include "common/process/ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

namespace {

// Takes what follows the first two spaces after the label, up to the line's end: "read it back:\n
// curl x\n" gives "curl x". A missing label or missing spaces give an empty string, which the
// prefix checks in the test then refuse.
std::string lineAfter(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return {};
    const auto begin = text.find("  ", at + label.size());
    const auto end = text.find('\n', begin);
    return begin == std::string::npos ? std::string() : text.substr(begin + 2, end - begin - 2);
}

// Bash parses the line, so quotes in a printed command work as they do when it is pasted into a
// terminal.
proc::Result shell(const std::string& line) {
    proc::Command command;
    command.argv = {"/bin/bash", "-c", line};
    return proc::run(command);
}

TEST(SeriesfeedTree, ThePrintedCommandsWriteAndReadAPointAndCtrlCRemovesTheTree) {
    std::mutex mutex;
    std::string output;
    // Set on the script thread when the child starts and read on the test thread for the kill,
    // hence atomic.
    std::atomic<pid_t> group{0};
    proc::Result result;
    std::thread script([&] {
        proc::Command command;
        // The programs of this build, whichever build directory it is.
        command.argv = {"/usr/bin/env", "LV_BIN_DIR=" + std::string(LV_BINARY_DIR) + "/bin",
                        std::string(LV_SOURCE_DIR) + "/scripts/seriesfeed-tree"};
        command.timeout = std::chrono::seconds(90);
        command.stopSignal = SIGINT;
        command.mergeErrorIntoOutput = true;
        command.onStarted = [&](pid_t pid) { group = pid; };
        // The result is complete only after the run, so a second copy is kept under the mutex for
        // the test thread to search meanwhile.
        command.onOutput = [&](std::string_view chunk, std::string& collected) {
            collected.append(chunk);
            std::lock_guard lock(mutex);
            output += chunk;
        };
        result = proc::run(command);
    });
    const auto seen = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        return output.find(text) != std::string::npos;
    };
    const auto waitFor = [&](const std::string& text, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!seen(text) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // One more look catches text that came between the last check and the deadline.
        return seen(text);
    };
    ASSERT_TRUE(waitFor("Subscribed to: veltra/#", std::chrono::seconds(60))) << output;
    std::string text;
    {
        // The copy stays fixed while the script thread goes on appending.
        std::lock_guard lock(mutex);
        text = output;
    }
    const std::string publish = lineAfter(text, "publish one measurement:");
    const std::string query = lineAfter(text, "read it back:");
    ASSERT_EQ(publish.rfind("mosquitto_pub ", 0), 0u) << text;
    ASSERT_EQ(query.rfind("curl ", 0), 0u) << text;
    EXPECT_EQ(shell(publish).exitStatus, 0);
    std::string answer;
    // Storing the point may lag behind the publish, so the query is repeated up to 50 times, 200
    // ms apart, until the value shows.
    for (int i = 0; i < 50 && answer.find("21.5") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        answer = shell(query).output;
    }
    EXPECT_NE(answer.find(R"("columns":["time","Temperature","origin"],"values":[["2030-01-01T00:00:00Z",21.5,"master1"]])"),
              std::string::npos)
        << answer;

    std::smatch tree;
    ASSERT_TRUE(std::regex_search(text, tree, std::regex("tree (/tmp/seriesfeed-tree\\.[A-Za-z0-9]+)")));
    ::kill(-group.load(), SIGINT);  // what Ctrl-C in its terminal sends
    // The script thread writes the result, so it may be read only after the join.
    script.join();
    EXPECT_FALSE(result.timedOut);
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ(result.exitStatus, 130) << result.output;
    EXPECT_NE(result.output.find("server exited properly"), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(tree[1].str())) << tree[1];
}

}  // namespace
