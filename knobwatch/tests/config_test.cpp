#include "knobwatch/Config.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace fs = std::filesystem;

namespace {

// A tree where every path of a valid configuration exists with the right modes;
// each case below spoils one thing.
class ConfigTree {
public:
    ConfigTree() {
        for (const char* name : {"success", "failure", "ssh", "reset"}) {
            touch(root / name, fs::perms::owner_read | fs::perms::owner_write);
        }
        touch(root / "action.sh", fs::perms::owner_all);
    }

    static void touch(const fs::path& path, fs::perms perms) {
        // The stream is a temporary, closed at the end of this statement. Only then is the mode
        // set, because a file without owner write permission could not normally be opened for
        // writing.
        std::ofstream(path) << "#!/bin/sh\n";
        // This replaces the whole mode, so the umask has no influence on the bits the cases depend
        // on.
        fs::permissions(path, perms);
    }

    // Returns a new document on each call, so a caller may spoil its copy freely. /dev/null serves
    // as the event node because it is a readable character device. The first action carries an
    // argument, and the disabled third one has an empty command, so both forms belong to what must
    // be accepted.
    nlohmann::json valid() const {
        const std::string action = (root / "action.sh").string();
        return {
            {"event", {{"node", "/dev/null"}, {"type", 1}, {"code", 148}}},
            {"led",
             {{"success", (root / "success").string()},
              {"failure", (root / "failure").string()},
              {"ssh", (root / "ssh").string()},
              {"reset", (root / "reset").string()}}},
            {"actions",
             {{{"enabled", true}, {"cmd", action + " --on"}, {"reboot", false}},
              {{"enabled", true}, {"cmd", action}, {"reboot", true}},
              {{"enabled", false}, {"cmd", ""}, {"reboot", false}}}},
        };
    }

    veltra::testing::TempDir root{"knobwatch-config"};
};

std::string setAndValidate(const std::string& text) {
    knob::SystemConfig config("/unused");
    std::string error = config.set(text);
    // validate runs only on a text that set has accepted, so a decoding message always wins over a
    // validation message.
    return error.empty() ? config.validate() : error;
}

}  // namespace

// Covers decoding on its own first: mixed-case keys find their fields, and the unknown keys
// "extra" and "unknown" are ignored. The led values here are bare names such as "a", which set
// takes without complaint.
TEST(KnobwatchConfig, AValidFileDecodesWithKeysOfAnyCase) {
    ConfigTree tree;
    const std::string text = R"({"EVENT":{"Node":"/dev/null","TYPE":1,"code":148,"extra":7},
        "Led":{"success":"a","FAILURE":"b","ssh":"c","Reset":"d"},
        "actions":[{"Enabled":true,"CMD":"/bin/true x  y","reboot":true},{},null],"unknown":[1,2]})";
    knob::SystemConfig config("/unused");
    ASSERT_EQ(config.set(text), "");
    EXPECT_EQ(config.config().event.node, "/dev/null");
    EXPECT_EQ(config.config().event.type, 1);
    EXPECT_EQ(config.config().event.code, 148);
    EXPECT_EQ(config.config().led.failure, "b");
    EXPECT_EQ(config.config().led.reset, "d");
    // The empty object and the null each keep their place in the list, so three entries are
    // counted although only the first has content.
    ASSERT_EQ(config.config().actions.size(), 3u);
    EXPECT_TRUE(config.config().actions[0].enabled);
    EXPECT_TRUE(config.config().actions[0].reboot);
    EXPECT_FALSE(config.config().actions[1].enabled);
    // The unspoiled tree must pass both steps; otherwise a fault case could fail for a reason
    // other than the one it introduces.
    EXPECT_EQ(setAndValidate(tree.valid().dump()), "");
}

TEST(KnobwatchConfig, FaultsOfTheFileGiveTheirMessageInOrder) {
    ConfigTree tree;
    const std::string led = (tree.root / "ssh").string();
    const std::string action = (tree.root / "action.sh").string();
    ConfigTree::touch(tree.root / "readonly", fs::perms::owner_read);
    ConfigTree::touch(tree.root / "plain", fs::perms::owner_read);
    ConfigTree::touch(tree.root / "unreadable", fs::perms::owner_write);
    ConfigTree::touch(tree.root / "reboot", fs::perms::owner_read);
    const std::string readonly = (tree.root / "readonly").string();
    const std::string plain = (tree.root / "plain").string();
    const std::string unreadable = (tree.root / "unreadable").string();

    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> spoil;
        std::string error;
    };
    const Case cases[] = {
        {"type 0", [](auto& j) { j["event"]["type"] = 0; }, "event type must be set in the config file"},
        {"no type", [](auto& j) { j["event"].erase("type"); }, "event type must be set in the config file"},
        {"code 0", [](auto& j) { j["event"]["code"] = 0; }, "event code must be set in the config file"},
        {"code 256", [](auto& j) { j["event"]["code"] = 256; },
         "json: cannot unmarshal number 256 into field event.code of type uint8"},
        {"code -1", [](auto& j) { j["event"]["code"] = -1; },
         "json: cannot unmarshal number -1 into field event.code of type uint8"},
        {"code as text", [](auto& j) { j["event"]["code"] = "148"; },
         "json: cannot unmarshal string into field event.code of type uint8"},
        {"no node", [](auto& j) { j["event"].erase("node"); }, "event node must be set in the config file"},
        {"missing node object", [](auto& j) { j.erase("event"); }, "event type must be set in the config file"},
        {"no reset led", [](auto& j) { j["led"].erase("reset"); },
         "one or more led objects are missing in the config file"},
        {"led missing on disk", [&](auto& j) { j["led"]["failure"] = (tree.root / "gone").string(); },
         "stat " + (tree.root / "gone").string() + ": no such file or directory"},
        {"read-only led", [&](auto& j) { j["led"]["ssh"] = readonly; },
         "LED file " + readonly + " is not writeable for owner"},
        {"four actions", [](auto& j) { j["actions"].push_back(j["actions"][0]); },
         "you need to define three actions in the config file"},
        {"two actions", [](auto& j) { j["actions"].erase(2); }, "you need to define three actions in the config file"},
        {"enabled without command", [](auto& j) { j["actions"][1]["cmd"] = ""; },
         "action command must be set in the config file"},
        {"command not on disk", [&](auto& j) { j["actions"][0]["cmd"] = action + "-gone --on"; },
         "stat " + action + "-gone: no such file or directory"},
        {"command not executable", [&](auto& j) { j["actions"][1]["cmd"] = plain + " x"; },
         "action command " + plain + " is not executable"},
        {"command is a directory", [&](auto& j) { j["actions"][1]["cmd"] = tree.root.string() + " x"; },
         "action command " + tree.root.string() + " is not a regular file"},
        {"command after a blank", [&](auto& j) { j["actions"][0]["cmd"] = " " + action; },
         "action command \" " + action + "\" begins with a blank: the program's path must come first"},
        {"bare reboot is looked up in the working directory", [](auto& j) { j["actions"][1]["cmd"] = "reboot"; },
         "stat reboot: no such file or directory"},
        {"node missing", [&](auto& j) { j["event"]["node"] = (tree.root / "input").string(); },
         "stat " + (tree.root / "input").string() + ": no such file or directory"},
        {"node unreadable", [&](auto& j) { j["event"]["node"] = unreadable; },
         "event node " + unreadable + " is not readable for owner"},
        {"node not a character device", [&](auto& j) { j["event"]["node"] = plain; },
         "event node " + plain + " is not a character device"},
    };
    for (const Case& c : cases) {
        nlohmann::json j = tree.valid();
        c.spoil(j);
        EXPECT_EQ(setAndValidate(j.dump()), c.error) << c.name;
    }
    (void)led;
}

TEST(KnobwatchConfig, ADisabledActionNeedsNoCommand) {
    ConfigTree tree;
    nlohmann::json j = tree.valid();
    // The second action is enabled in the valid document. Replaced by a disabled one, its
    // nonexistent path no longer matters, whereas an enabled action with a missing command file is
    // refused.
    j["actions"][1] = {{"enabled", false}, {"cmd", "/nowhere/at all"}};
    EXPECT_EQ(setAndValidate(j.dump()), "");
}

TEST(KnobwatchConfig, AMissingOrBrokenFileIsReported) {
    ConfigTree tree;
    knob::SystemConfig missing((tree.root / "config.json").string());
    std::string content;
    EXPECT_EQ(missing.readFile(content), "open " + (tree.root / "config.json").string() + ": no such file or directory");
    knob::SystemConfig broken("/unused");
    // The text breaks off after a key. Only the presence of a message is required, which leaves
    // the parser's wording open.
    EXPECT_NE(broken.set("{\"event\":"), "");
    // An array is well-formed JSON, so this reaches the check of the top-level type and not the
    // syntax error above.
    EXPECT_EQ(broken.set("[1]"), "json: cannot unmarshal array into field config of type object");
}

TEST(KnobwatchConfig, AFileThatIsNoRegularFileOrLargerThan1MiBIsRefused) {
    ConfigTree tree;
    std::ofstream(tree.root / "limit.json") << std::string(knob::kMaxFileSize, ' ');
    std::ofstream(tree.root / "large.json") << std::string(knob::kMaxFileSize + 1, ' ');
    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {tree.root / "limit.json", ""},
        {tree.root / "large.json", "read " + (tree.root / "large.json").string() + ": larger than 1048576 bytes"},
        {tree.root, "read " + tree.root.string() + ": is a directory"},
        {"/dev/null", "read /dev/null: not a regular file"},
    };
    for (const auto& c : cases) {
        knob::SystemConfig config(c.path.string());
        std::string content;
        EXPECT_EQ(config.readFile(content), c.error) << c.path;
    }
}

TEST(KnobwatchProgram, WithoutItsConfigurationFileItEndsWithStatus1) {
    // With a real configuration in place the program would not end with the missing-file message,
    // so the test cannot run there.
    if (fs::exists(knob::kConfigPath)) {
        GTEST_SKIP() << knob::kConfigPath << " exists on this machine";
    }
    // popen captures standard output only; the redirection brings messages written to standard
    // error into the same pipe.
    const std::string command = std::string(LV_BINARY_DIR) + "/bin/knobwatch 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    // Reading up to end of file before pclose lets the program finish writing without blocking on
    // a full pipe or losing its reader.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not the exit code, so it must be seen to be a normal exit
    // before the code is extracted.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // "2024/07/02 08:26:05 open /etc/knobwatch/config.json: no such file or directory"
    ASSERT_GE(output.size(), 20u);
    // The time stamp takes 10 characters for the date, a blank, 8 for the time and another blank,
    // so the message starts at index 20. Index 4 is the first slash and index 13 the first colon.
    EXPECT_EQ(output[4], '/');
    EXPECT_EQ(output[13], ':');
    EXPECT_EQ(output.substr(20), "open /etc/knobwatch/config.json: no such file or directory\n");
}
