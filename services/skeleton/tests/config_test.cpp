/*
 * Drives ConfigLoader against a private directory tree and compares the values, the captured log
 * and the files left on disk. SetUp describes the outside world in sources_, with environment
 * lookups going to the map env_. load() then binds a fresh DemoConfig, hands over the arguments,
 * loads, and by default writes the default file as a started program would. The tree and env_ last
 * for a whole test, so a file written by one load is input to the next one. Tests that need other
 * bindings build a loader of their own but reuse sources_.
 */
#include "services/skeleton/Config.h"
#include "services/skeleton/JsonText.h"

#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Lines are compared as text: no colour codes (read once, before the first line).
const bool coloursOff = [] { return ::setenv("NO_COLOR", "1", 1) == 0; }();

namespace fs = std::filesystem;

// Level and Port start at 0 while load() binds them with defaults 1 and 8009. A test that sees the
// default therefore knows that the loader assigned it, not that the field was left untouched.
struct DemoConfig {
    struct {
        // Eight bits wide on purpose of the range checks: -1 fits, 300 does not.
        std::int8_t Level = 0;
    } Logging;
    struct {
        std::string Host;
        int Port = 0;
    } Server;
    struct {
        bool Enabled = false;
        std::vector<std::string> Topics;
    } Feed;
    std::string TriggerSocket;
};

// A temporary tree with the three search directories of the program "demo".
class ConfigFixture : public ::testing::Test {
protected:
    // Only "work" is created here. The home and system directories stay absent until a test or the
    // loader makes them, which lets a test prove that loading alone creates nothing.
    void SetUp() override {
        fs::create_directories(root_ / "work");
        sources_.programPath = "/usr/bin/demo";
        // The empty last component gives the path a trailing separator. Appending "demo.json" to
        // it still yields ".../etc/demo/demo.json", the form the tests compare with.
        sources_.systemDirectory = root_ / "etc" / "demo" / "";
        sources_.workingDirectory = root_ / "work";
        env_["HOME"] = (root_ / "home").string();
        // Looks in env_ at the time of the call, so a test may change variables between two loads.
        // An absent name gives nullopt, which is distinct from a variable set to an empty text.
        sources_.environment = [this](const std::string& name) -> std::optional<std::string> {
            auto it = env_.find(name);
            return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    }

    fs::path homeFile() const { return root_ / "home" / ".config" / "demo" / "demo.json"; }

    // Makes the parent directories first and replaces existing content. The stream is a temporary
    // that closes at the end of its statement, so the text is on disk before the next load reads
    // it.
    static void writeFile(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // A file that cannot be opened reads as an empty text. A test that searches for the absence of
    // something must therefore check first that the file exists.
    static std::string readFile(const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Loads with the given arguments and, as a program that `started` with the
    // values does, writes the default file; the log lines written meanwhile land in `log`.
    DemoConfig load(std::vector<std::string> args, std::string* log = nullptr, fs::path* used = nullptr,
                    bool started = true) {
        // Config and loader are new in each call; what carries over from an earlier load is the
        // tree on disk and env_.
        DemoConfig config;
        skeleton::ConfigLoader loader("demo");
        // The key also gives the environment name: "logging.level" of the program "demo" is read
        // from DEMO_LOGGING.LEVEL, with the dot kept.
        loader.bind(config.Logging.Level, "logging.level", 1, {"log-level", 'l', "log level"});
        loader.bind(config.Server.Port, "server.port", 8009, {"port", 'p', "server port"});
        loader.bind(config.Server.Host, "server.host", "127.0.0.1", {"host", 'u', "host interface"});
        // A 0 in place of the letter means that the flag has a long form only.
        loader.bind(config.Feed.Enabled, "feed.enabled", false, {"feed-enabled", 0, "feed on"});
        // The key is in mixed case to show that case does not matter: the variable is
        // DEMO_FEED.TOPICLIST and the written file says "topiclist".
        loader.bind(config.Feed.Topics, "feed.topicList", {"a", "b"}, {"feed-topics", 0, "topics"});
        loader.bind(config.TriggerSocket, "triggersocket", "/tmp/demo.sock", {"trigger-socket", 0, "socket"});
        // The arguments exclude the program name, which the loader gets through programPath.
        sources_.args = std::move(args);
        ::testing::internal::CaptureStdout();
        // Loading and writing both happen under the capture of stdout, so `log` can hold "Config
        // file didn't exist" from the first and "Creating default config" from the second.
        loader.load(sources_);
        // Safe to call after each load: when a configuration file is already there, the write
        // leaves it as it is.
        if (started) loader.defaultFile().write();
        std::string out = ::testing::internal::GetCapturedStdout();
        if (log) *log = out;
        // This is the file that was found or, when there was none, the place where the default
        // file belongs, even if it was not written.
        if (used) *used = loader.filePath();
        return config;
    }

    // Declared before root_, whose initializer reads it.
    veltra::testing::TempDir tree_{"skeleton-config"};
    fs::path root_ = tree_.path();
    skeleton::ConfigSources sources_;
    std::map<std::string, std::string> env_;
};

// Each key of each type: the flag beats the environment, which beats the file,
// which beats the default.
TEST_F(ConfigFixture, FlagBeatsEnvironmentBeatsFileBeatsDefault) {
    struct Source {
        std::string flag, env, file;
    };
    // Host, port and topics differ from source to source, so the value names the winner. The
    // boolean is true in all three and only tells a set value from the default false.
    const std::map<std::string, Source> values = {
        {"host", {"10.0.0.1", "10.0.0.2", "\"10.0.0.3\""}},
        {"port", {"1001", "1002", "1003"}},
        {"enabled", {"true", "true", "true"}},
        {"topics", {"f1,f2", "e1,e2", "[\"x1\",\"x2\"]"}},
    };
    struct Case {
        bool flag, env, file;
        std::string winner;  // which source must show
    };
    // Each row takes away the strongest source that was left, so the next one in rank has to show.
    const std::vector<Case> cases = {
        {true, true, true, "flag"}, {false, true, true, "env"}, {false, false, true, "file"}, {false, false, false, "default"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("winner " + c.winner);
        fs::remove_all(root_ / "home");
        env_.erase("DEMO_SERVER.HOST");
        env_.erase("DEMO_SERVER.PORT");
        env_.erase("DEMO_FEED.ENABLED");
        env_.erase("DEMO_FEED.TOPICLIST");
        std::vector<std::string> args;
        // Mixes the accepted spellings: value in the next argument, value after "=", and a bare
        // boolean flag that means true.
        if (c.flag) args = {"--host", values.at("host").flag, "--port=1001", "--feed-enabled", "--feed-topics", "f1,f2"};
        if (c.env) {
            env_["DEMO_SERVER.HOST"] = values.at("host").env;
            env_["DEMO_SERVER.PORT"] = values.at("port").env;
            env_["DEMO_FEED.ENABLED"] = values.at("enabled").env;
            env_["DEMO_FEED.TOPICLIST"] = values.at("topics").env;
        }
        if (c.file) {
            // The same values as the "file" column above, as one JSON document with nested
            // objects, where "server.host" is member "host" of "server".
            writeFile(homeFile(), R"({"server":{"host":"10.0.0.3","port":1003},"feed":{"enabled":true,"topiclist":["x1","x2"]}})");
        }
        DemoConfig config = load(args);
        if (c.winner == "flag") {
            EXPECT_EQ(config.Server.Host, "10.0.0.1");
            EXPECT_EQ(config.Server.Port, 1001);
            EXPECT_TRUE(config.Feed.Enabled);
            EXPECT_EQ(config.Feed.Topics, (std::vector<std::string>{"f1", "f2"}));
        } else if (c.winner == "env") {
            EXPECT_EQ(config.Server.Host, "10.0.0.2");
            EXPECT_EQ(config.Server.Port, 1002);
            EXPECT_TRUE(config.Feed.Enabled);
            EXPECT_EQ(config.Feed.Topics, (std::vector<std::string>{"e1", "e2"}));
        } else if (c.winner == "file") {
            EXPECT_EQ(config.Server.Host, "10.0.0.3");
            EXPECT_EQ(config.Server.Port, 1003);
            EXPECT_TRUE(config.Feed.Enabled);
            EXPECT_EQ(config.Feed.Topics, (std::vector<std::string>{"x1", "x2"}));
        } else {
            EXPECT_EQ(config.Server.Host, "127.0.0.1");
            EXPECT_EQ(config.Server.Port, 8009);
            EXPECT_FALSE(config.Feed.Enabled);
            EXPECT_EQ(config.Feed.Topics, (std::vector<std::string>{"a", "b"}));
        }
    }
}

// A false flag beats a true environment value; short forms and "=" forms work.
TEST_F(ConfigFixture, FlagFormsAndFalseBooleanFlag) {
    env_["DEMO_FEED.ENABLED"] = "true";
    // "-l=-1" is a short flag with "=", and the word "positional" does not end the flags: the two
    // settings after it still count.
    DemoConfig config = load({"-p", "7001", "-l=-1", "positional", "--feed-enabled=false", "-u", "::1"});
    EXPECT_EQ(config.Server.Port, 7001);
    EXPECT_EQ(config.Logging.Level, -1);
    EXPECT_EQ(config.Server.Host, "::1");
    EXPECT_FALSE(config.Feed.Enabled);
    // The "-1" after "-l" is taken as its value although it starts with a dash.
    EXPECT_EQ(load({"-l", "-1", "-p7002"}).Logging.Level, -1);
    // The first load of this test saved port 7001 in the home file, so 7002 can only come from the
    // flag with its value attached.
    EXPECT_EQ(load({"-p7002"}).Server.Port, 7002);
}

// The file records what this run used, not the built-in defaults: port 9100 comes from the flag
// and the socket from the environment, while the level stays at its default 1.
TEST_F(ConfigFixture, MissingFileIsWrittenOnceWithTheValuesInForce) {
    env_["DEMO_TRIGGERSOCKET"] = "/run/demo.sock";
    std::string log;
    fs::path used;
    load({"--port", "9100"}, &log, &used);
    EXPECT_EQ(used, homeFile());
    EXPECT_NE(log.find("| INFO  | Config file didn't exist"), std::string::npos) << log;
    EXPECT_NE(log.find("Creating default config: " + homeFile().string()), std::string::npos) << log;

    struct stat info {};
    ASSERT_EQ(::stat(homeFile().c_str(), &info), 0);
    // Readable and writable by the owner alone; the mask drops the file type bits that st_mode
    // also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string expected = R"({
  "feed": {
    "enabled": false,
    "topiclist": [
      "a",
      "b"
    ]
  },
  "logging": {
    "level": 1
  },
  "server": {
    "host": "127.0.0.1",
    "port": 9100
  },
  "triggersocket": "/run/demo.sock"
}
)";
    // Compared byte for byte, so key order, lower-case names, two-space indentation and the final
    // newline are part of what must stay stable.
    EXPECT_EQ(readFile(homeFile()), expected);

    // The next start reads it and leaves it as it is.
    DemoConfig again = load({"--port", "9200"}, &log, &used);
    EXPECT_NE(log.find("Using config file: " + homeFile().string()), std::string::npos) << log;
    // The flag beats the 9100 in the file for this run only; the file check at the end shows that
    // 9200 is not written back.
    EXPECT_EQ(again.Server.Port, 9200);
    env_.erase("DEMO_TRIGGERSOCKET");
    // The variable is gone, so the value now has to come from the file that recorded it in the
    // first run.
    EXPECT_EQ(load({}).TriggerSocket, "/run/demo.sock");
    EXPECT_EQ(readFile(homeFile()), expected);
}

// Loading writes nothing: only a program that has started with the values
// keeps them, so a value it refuses, or a one-shot command, leaves no file.
TEST_F(ConfigFixture, TheDefaultFileIsWrittenOnlyWhenTheProgramHasStartedWithTheValues) {
    std::string log;
    fs::path used;
    // The last argument skips the write, as a program that stops before serving would.
    load({"--port", "9100"}, &log, &used, false);
    EXPECT_EQ(used, homeFile());
    EXPECT_NE(log.find("Config file didn't exist"), std::string::npos) << log;
    EXPECT_EQ(log.find("Creating default config"), std::string::npos) << log;
    // Even the directory above the reported path must be absent: naming the target does not create
    // it.
    EXPECT_FALSE(fs::exists(root_ / "home")) << "nothing made in HOME";

    // The second run still finds no file, so it saves its own 9101 and nothing of the refused
    // 9100.
    load({"--port", "9101"}, &log, &used, true);
    EXPECT_NE(log.find("Creating default config: " + homeFile().string()), std::string::npos) << log;
    EXPECT_NE(readFile(homeFile()).find("\"port\": 9101"), std::string::npos) << readFile(homeFile());
}

// The system directory is searched first but is written to only as a fallback: with HOME set, the
// same load would have created the file under home. SetUp does not make the directory, so the
// write has to.
TEST_F(ConfigFixture, WithoutHomeTheDefaultFileGoesToTheSystemDirectory) {
    env_.erase("HOME");
    fs::path used;
    load({}, nullptr, &used);
    EXPECT_EQ(used, root_ / "etc" / "demo" / "demo.json");
    EXPECT_TRUE(fs::exists(used));
}

// Files are added from the weakest place to the strongest and none is removed, so each new port
// shows that the added file outranks those already there. Since a file is found each time, no
// default file gets in between.
TEST_F(ConfigFixture, SystemFileWinsOverHomeWhichWinsOverWorkingDirectory) {
    writeFile(root_ / "work" / "demo.json", R"({"server":{"port":3}})");
    EXPECT_EQ(load({}).Server.Port, 3);
    writeFile(homeFile(), R"({"server":{"port":2}})");
    EXPECT_EQ(load({}).Server.Port, 2);
    writeFile(root_ / "etc" / "demo" / "demo.json", R"({"server":{"port":1}})");
    fs::path used;
    EXPECT_EQ(load({}, nullptr, &used).Server.Port, 1);
    EXPECT_EQ(used, root_ / "etc" / "demo" / "demo.json");
}

TEST_F(ConfigFixture, FileKeysAndTextValuesAreReadInAnyCase) {
    // Number, boolean and list all arrive as JSON texts here and are decoded as a flag's text
    // would be: "4711" becomes 4711 and "p,q" becomes two topics.
    writeFile(homeFile(), R"({"SERVER":{"Port":"4711","HOST":"h"},"Feed":{"ENABLED":"true","TopicList":"p,q"}})");
    DemoConfig config = load({});
    EXPECT_EQ(config.Server.Port, 4711);
    EXPECT_EQ(config.Server.Host, "h");
    EXPECT_TRUE(config.Feed.Enabled);
    EXPECT_EQ(config.Feed.Topics, (std::vector<std::string>{"p", "q"}));
}

// A value that does not fit its field is reported and leaves that field at
// its default; the other fields still take their values.
TEST_F(ConfigFixture, UndecodableValuesAreReportedAndKeepTheirDefault) {
    // 300 is above 127, the largest value of the eight-bit Level.
    writeFile(homeFile(), R"({"logging":{"level":300},"server":{"host":"h"}})");
    // The trailing letter spoils the whole value; it is not read as 80.
    env_["DEMO_SERVER.PORT"] = "80x";
    std::string log;
    DemoConfig config = load({}, &log);
    EXPECT_EQ(config.Logging.Level, 1);
    EXPECT_EQ(config.Server.Port, 8009);
    EXPECT_EQ(config.Server.Host, "h");
    EXPECT_NE(log.find("| ERROR | unable to decode into struct error="), std::string::npos) << log;
    // One faulty value does not hide the other: the log has to name both keys, one from the file
    // and one from the environment.
    EXPECT_NE(log.find("logging.level"), std::string::npos) << log;
    EXPECT_NE(log.find("server.port"), std::string::npos) << log;
}

// A damaged file is reported; flags, environment and defaults still apply,
// and the file is left for the user to mend.
TEST_F(ConfigFixture, DamagedFileIsReportedAndLeftAlone) {
    // The text ends in the middle of an object, so no value of it can be used.
    writeFile(homeFile(), "{\"server\": ");
    env_["DEMO_SERVER.HOST"] = "envhost";
    std::string log;
    DemoConfig config = load({"-p", "81"}, &log);
    EXPECT_NE(log.find("| ERROR | parsing config file error="), std::string::npos) << log;
    EXPECT_EQ(config.Server.Port, 81);
    EXPECT_EQ(config.Server.Host, "envhost");
    EXPECT_EQ(config.Logging.Level, 1);
    // load() also asked for the default file to be written, so this shows that a damaged file
    // counts as present and is not replaced.
    EXPECT_EQ(readFile(homeFile()), "{\"server\": ");
}

TEST_F(ConfigFixture, UnwritableTargetIsReportedAndValuesStillApply) {
    // The target's directory cannot be made: ".config" is a plain file.
    writeFile(root_ / "home" / ".config", "x");
    std::string log;
    DemoConfig config = load({"-p", "82"}, &log);
    // The failure is a log line and not an exception or an exit, so load() returns and the port
    // from the flag is in force.
    EXPECT_NE(log.find("| ERROR | Can not create config dir error="), std::string::npos) << log;
    EXPECT_EQ(config.Server.Port, 82);
}

// The function returns an optional error text, so a false result means success. Its second call
// must fail with the system's "File exists" and leave the first content whole.
TEST(ConfigFiles, ExclusiveCreationNeverReplacesAFile) {
    const veltra::testing::TempDir dir("skeleton-excl");
    const fs::path path = dir / "file";
    ASSERT_FALSE(skeleton::detail::createFileExclusively(path, "first"));
    auto error = skeleton::detail::createFileExclusively(path, "second");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("File exists"), std::string::npos) << *error;
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
    // No temporary file is left behind.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        // Counts names that begin with "." and the target's name, such as ".fileXYZ". rfind with
        // position 0 is a test for a prefix, and "file" itself does not match.
        if (entry.path().filename().string().rfind("." + path.filename().string(), 0) == 0) ++entries;
    }
    EXPECT_EQ(entries, 0);
}

// "--name=" is how a text is emptied on the command line (an empty socket
// path chooses TCP): it never takes the next argument, also as the last one.
TEST_F(ConfigFixture, AnEmptyValueInEqualsFormIsTheEmptyValueAlsoAsTheLastArgument) {
    env_["DEMO_SERVER.HOST"] = "10.0.0.2";
    // Were "--host=" treated as a flag still waiting for its value, it would swallow
    // "--trigger-socket" and leave "abc" as a stray word.
    DemoConfig config = load({"--host=", "--trigger-socket", "abc"});
    EXPECT_EQ(config.Server.Host, "");  // the flag, empty, beats the environment
    EXPECT_EQ(config.TriggerSocket, "abc");
    EXPECT_TRUE(config.Feed.Enabled == false);

    config = load({"--feed-topics=", "--trigger-socket="});
    // An emptied list has no elements; it is not a list with one empty text. It also beats the
    // topics "a" and "b" that the load before saved in the file.
    EXPECT_EQ(config.Feed.Topics, std::vector<std::string>{});
    EXPECT_EQ(config.TriggerSocket, "");
    // The first load saved an empty host in the file, and the environment beats it.
    EXPECT_EQ(config.Server.Host, "10.0.0.2");

    config = load({"--", "--host="});  // after "--" nothing is a flag
    EXPECT_EQ(config.Server.Host, "10.0.0.2");
}

TEST_F(ConfigFixture, APortOutsideOneTo65535EndsWithOneClearLineAndStatusOne) {
    // Binds with bindPort instead of bind, which adds the range check during load(). It cannot use
    // the fixture's load(), whose port is bound without that check.
    auto loadPort = [this](std::vector<std::string> args) {
        int port = 0;
        skeleton::ConfigLoader loader("demo");
        loader.bindPort(port, "server.port", 8009, {"port", 'p', "server port"});
        sources_.args = std::move(args);
        ::testing::internal::CaptureStdout();
        loader.load(sources_);
        ::testing::internal::GetCapturedStdout();
        fs::remove(homeFile());
        return port;
    };
    // Both ends of the range are accepted, and so is the default when nothing sets the port.
    EXPECT_EQ(loadPort({"-p", "1"}), 1);
    EXPECT_EQ(loadPort({"--port=65535"}), 65535);
    EXPECT_EQ(loadPort({}), 8009);
    // 0 and 65536 lie just outside the range. The last number is too large even for 64 bits and
    // must still get the same message instead of wrapping into the range.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-p", "0"}, {"--port=65536"}, {"-p", "99999"}, {"--port", "-1"}, {"-p", "99999999999999999999"}}) {
        SCOPED_TRACE(args.back());
        // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program.
        // The pattern is matched against stderr, and its anchors demand that this one line is all
        // there is.
        EXPECT_EXIT(loadPort(args), ::testing::ExitedWithCode(1),
                    "^/usr/bin/demo: --port -?[0-9]+ is not a port: give a number from 1 to 65535\n$");
    }
    env_["DEMO_SERVER.PORT"] = "70000";
    // The message names the flag even when the value came from elsewhere, here from the
    // environment and below from the file.
    EXPECT_EXIT(loadPort({}), ::testing::ExitedWithCode(1), "--port 70000 is not a port");
    // The variable must go first, because it would beat the port in the file.
    env_.erase("DEMO_SERVER.PORT");
    writeFile(homeFile(), R"({"server":{"port":0}})");
    EXPECT_EXIT(loadPort({}), ::testing::ExitedWithCode(1), "--port 0 is not a port");
    // Text that is no number fails as a malformed flag, with status 2, before the range check that
    // ends with status 1.
    EXPECT_EXIT(loadPort({"-p", "eighty"}), ::testing::ExitedWithCode(2), "invalid argument");
}

// A setting bound without a key: nothing but the command line sets it.
TEST_F(ConfigFixture, ASettingWithoutAKeyComesFromItsFlagAloneAndIsNeverWritten) {
    auto loadRoot = [this](std::vector<std::string> args) {
        // Starts with a marker, so any other result shows that the loader assigned the field.
        std::string root = "unset";
        int port = 0;
        skeleton::ConfigLoader loader("demo");
        loader.bind(port, "server.port", 8009, {"port", 'p', "server port"});
        loader.bind(root, "", "", {"system-root", 0, "tree"});
        sources_.args = std::move(args);
        ::testing::internal::CaptureStdout();
        loader.load(sources_);
        loader.defaultFile().write();
        ::testing::internal::GetCapturedStdout();
        return root;
    };
    // The two names that joining the program prefix with a missing key could produce. They stay
    // set for the whole test.
    env_["DEMO_"] = "/from/env";
    env_["DEMO"] = "/from/env";
    EXPECT_EQ(loadRoot({"--system-root", "/tree"}), "/tree");
    // Needed because a missing file would read as empty and pass the search below.
    ASSERT_TRUE(fs::exists(homeFile()));
    EXPECT_EQ(readFile(homeFile()).find("tree"), std::string::npos) << readFile(homeFile());
    // Offers a value under an empty member name as well. With no flag given, neither this nor the
    // variables may reach the setting.
    writeFile(homeFile(), R"({"": "/from/file", "server": {"port": 8010}})");
    EXPECT_EQ(loadRoot({}), "");
}

// No load is needed, only the bindings. Flags are sorted by long name, although port is bound
// before host, and "help" is added by itself. Texts show quoted defaults and numbers bare ones,
// while a boolean that is off by default shows neither type nor default.
TEST(ConfigFiles, HelpListsEveryFlagWithItsDefault) {
    int port = 0;
    std::string host;
    bool check = false;
    skeleton::ConfigLoader loader("demo");
    loader.bind(port, "server.port", 8009, {"port", 'p', "server port"});
    loader.bind(host, "server.host", "127.0.0.1", {"host", 'u', "host interface"});
    loader.bind(check, "checkrequest", false, {"trigger-check", 0, "triggers a check"});
    EXPECT_EQ(loader.flagUsages(),
              "  -h, --help            help\n"
              "  -u, --host string     host interface (default \"127.0.0.1\")\n"
              "  -p, --port int        server port (default 8009)\n"
              "      --trigger-check   triggers a check\n");
}

}  // namespace
