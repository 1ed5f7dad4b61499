// seriesfeed's command line as a user meets it: help, settings it refuses with
// one clear line, and secrets that never show in its output.
#include "common/process/ChildProcess.h"
#include "common/testing/TreeSnapshot.h"
#include "common/testing/SpawnedProcess.h"
#include "common/testing/TempDir.h"
#include "seriesfeed/Url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using namespace seriesfeed::utils;

namespace {

// The administrator's password the image gives its database: the default of --influx-admin.
const std::string kImagePassword = "Gw7#kQ2v!Lm9xR4t";

class SeriesfeedCommandLine : public ::testing::Test {
protected:

    // With a HOME of its own and nothing listening at the default addresses that matters:
    // the database URL points at a closed port, so the program keeps waiting for it.
    proc::Result run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        proc::Command command;
        command.argv = {"/usr/bin/env", "-i", "HOME=" + home.string(), "NO_COLOR=1",
                        std::string(LV_BINARY_DIR) + "/bin/seriesfeed"};
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        command.timeout = timeout;
        command.mergeErrorIntoOutput = true;
        command.workingDirectory = home.string();
        return proc::run(command);
    }

    veltra::testing::TempDir home{"sf-cli"};
};

TEST_F(SeriesfeedCommandLine, HelpShowsEveryFlagAndMasksTheAdministratorsPassword) {
    for (const char* flag : {"--help", "-h"}) {
        const auto result = run({flag});
        EXPECT_EQ(result.exitStatus, 0) << flag;
        for (const char* option : {"--influx-admin", "--influx-dbname", "--influx-socketPath", "--influx-url",
                                   "--log-level", "--mqtt-broker", "--mqtt-clientid"}) {
            EXPECT_NE(result.output.find(option), std::string::npos) << flag << " " << option << "\n" << result.output;
        }
        EXPECT_NE(result.output.find("Influx database admin user (default \"********\")"), std::string::npos)
            << result.output;
        EXPECT_EQ(result.output.find(kImagePassword), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("Gw7"), std::string::npos) << result.output;
    }
}

TEST_F(SeriesfeedCommandLine, SecretsNeverReachALogLine) {
    // A file holding the secret in a form it cannot use, and URLs with passwords in them.
    fs::create_directories(home / ".config" / "seriesfeed");
    std::ofstream(home / ".config" / "seriesfeed" / "seriesfeed.json")
        << R"({"influx": {"admin": ["admin:file-secret"]}})";
    const auto result = run({"--influx-url", "http://reader:url-secret@127.0.0.1:1", "--influx-socketPath", "",
                             "--mqtt-broker", "tcp://user:broker-secret@127.0.0.1:1"},
                            std::chrono::seconds(4));
    EXPECT_TRUE(result.timedOut);
    EXPECT_NE(result.output.find("unable to decode into struct"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("http://reader:********@127.0.0.1:1"), std::string::npos) << result.output;
    for (const char* secret : {"file-secret", "url-secret", "broker-secret", "Gw7"}) {
        EXPECT_EQ(result.output.find(secret), std::string::npos) << secret << "\n" << result.output;
    }
}

// Every local user can read a process's arguments: once parsed, a secret flag's value is
// masked there, in each form the flag can be given, and the other arguments stay.
TEST_F(SeriesfeedCommandLine, TheAdministratorsPasswordIsMaskedInTheProcesssArguments) {
    const std::vector<std::string> forms[] = {
        {"--influx-admin", "admin:S3cr3tPw!"},
        {"--influx-admin=admin:S3cr3tPw!"},
    };
    for (const auto& form : forms) {
        std::vector<std::string> args{"--influx-url", "http://127.0.0.1:1", "--influx-socketPath", ""};
        args.insert(args.end(), form.begin(), form.end());
        args.insert(args.end(), {"--influx-dbname", "kept"});
        proctest::SpawnedProcess feed;
        ASSERT_TRUE(feed.start(std::string(LV_BINARY_DIR) + "/bin/seriesfeed", args,
                               {false, {}, {"HOME=" + home.string(), "NO_COLOR=1"}}, (home / "log").string()));
        const fs::path cmdline = "/proc/" + std::to_string(feed.pid()) + "/cmdline";
        std::string shown;
        // The program waits for the database at a closed port meanwhile: up to 10 s for the mask.
        for (int i = 0; i < 200 && shown.find("****") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream in(cmdline);
            shown.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::replace(shown.begin(), shown.end(), '\0', ' ');
        EXPECT_EQ(shown.find("S3cr3t"), std::string::npos) << shown;
        EXPECT_NE(shown.find("--influx-admin" + std::string(form.size() == 1 ? "=" : " ") + std::string(15, '*')),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find("--influx-dbname kept"), std::string::npos) << shown;
    }
}

// A refused value leaves no settings file that would repeat the refusal at
// the next start, and a hand-written one as it was.
TEST_F(SeriesfeedCommandLine, APortOutsideTheRangeIsOneClearErrorWithStatus1) {
    const std::vector<std::string> cases[] = {
        {"--influx-url", "http://127.0.0.1:99999"},
        {"--influx-url", "http://127.0.0.1:0"},
        {"--mqtt-broker", "tcp://127.0.0.1:70000"},
        {"--mqtt-broker", "tcp://127.0.0.1:port"},
    };
    const fs::path settings = home / ".config" / "seriesfeed" / "seriesfeed.json";
    for (const bool handWritten : {false, true}) {
        if (handWritten) {
            fs::create_directories(settings.parent_path());
            std::ofstream(settings) << "{\"logging\": {\"level\": 2}}\n";
        }
        const std::string before = veltra::testing::treeSnapshot(home);
        for (const auto& args : cases) {
            const auto result = run(args);
            EXPECT_EQ(result.exitStatus, 1) << args[1] << "\n" << result.output;
            const auto line = result.output.find("seriesfeed: " + args[0] + " \"" + args[1] + "\": the port");
            EXPECT_NE(line, std::string::npos) << result.output;
            EXPECT_EQ(result.output.find('\n', line), result.output.size() - 1) << "one line, last: " << result.output;
            EXPECT_EQ(veltra::testing::treeSnapshot(home), before) << args[1];
        }
    }
}

TEST_F(SeriesfeedCommandLine, AFlagWithoutItsValueOrGivenTwiceIsNamedWithStatus2) {
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--influx-url"}, "flag needs an argument: \"--influx-url\" (string)\nUsage of "},
        {{"--mqtt-broker", "tcp://127.0.0.1:1", "--log-level"}, "flag needs an argument: \"-l, --log-level\" (int8)\n"},
        {{"--influx-dbname", "a", "--influx-dbname=b"}, "flag given 2 times: \"--influx-dbname\"; give it once\n"},
    };
    const std::string before = veltra::testing::treeSnapshot(home);
    for (const auto& c : cases) {
        const auto result = run(c.args);
        EXPECT_EQ(result.exitStatus, 2) << result.output;
        EXPECT_NE(result.output.find("\n" + c.says), std::string::npos) << result.output;
        EXPECT_EQ(veltra::testing::treeSnapshot(home), before) << "nothing made in HOME";
    }
}

// A broker the client cannot reach by its URL ends the start, rather than a receiver that tries it for ever.
TEST_F(SeriesfeedCommandLine, ABrokerURLWithoutSchemeOrHostIsOneClearErrorWithStatus1) {
    const std::pair<std::string, std::string> cases[] = {
        {"garbage", "not a broker URL such as tcp://127.0.0.1:2883"},
        {"127.0.0.1:2883", "not a broker URL such as tcp://127.0.0.1:2883"},
        {"http://127.0.0.1:2883", "the scheme \"http\" is none of tcp, mqtt, ssl, mqtts, ws and wss"},
        {"tcp://", "no host"},
        {"tcp://:2883", "no host"},
        {"tcp://user@", "no host"},
    };
    for (const auto& [url, problem] : cases) {
        const auto result = run({"--mqtt-broker", url});
        EXPECT_EQ(result.exitStatus, 1) << url << "\n" << result.output;
        const auto line = result.output.find("seriesfeed: --mqtt-broker \"" + url + "\": " + problem + "\n");
        EXPECT_NE(line, std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("Started MQTT receiver"), std::string::npos) << result.output;
    }
}

TEST(SeriesfeedUrls, PortsAndPasswords) {
    const std::pair<std::string, bool> ports[] = {
        {"http://127.0.0.1:8086", true},    {"http://localhost", true},      {"tcp://[::1]:1883", true},
        {"tcp://[::1]", true},              {"http://u:p@h:65535/x", true},  {"unix-socket-path", true},
        {"http://127.0.0.1:65536", false},  {"http://h:0", false},           {"tcp://[::1]:99999", false},
        {"http://u:p@h:1x/", false},        {"http://h:/", false},
    };
    for (const auto& [url, usable] : ports) {
        EXPECT_EQ(portProblem(url).empty(), usable) << url << ": " << portProblem(url);
    }
    const std::pair<std::string, std::string> masked[] = {
        {"http://user:pw@host:1/p", "http://user:********@host:1/p"},
        {"http://user@host", "http://user@host"},
        {"http://host:8086/a@b", "http://host:8086/a@b"},
        {"tcp://u:p:q@h", "tcp://u:********@h"},
        {"plain", "plain"},
    };
    for (const auto& [url, shown] : masked) {
        EXPECT_EQ(withoutPassword(url), shown) << url;
    }
}

}  // namespace
