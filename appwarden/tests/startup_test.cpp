#include "appwarden/tests/FakeRoot.h"
#include "common/process/ChildProcess.h"
#include "common/testing/RawHttp.h"
#include "common/testing/SpawnedProcess.h"
#include "common/testing/TreeSnapshot.h"
#include "services/skeleton/tests/DemoProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace appwarden::test {
namespace {

using namespace std::chrono_literals;

// Also passed as argv[0], which is why the expected messages about a bad port begin with this full
// path.
const std::string program = std::string(LV_BINARY_DIR) + "/bin/appwarden";

// The service as a process of its own over the fake tools; the environment is
// given to the child only, so the test process's own stays as it is. Its
// stdout goes to `output`, its stderr to `output` + ".err".
using Service = std::unique_ptr<proctest::SpawnedProcess>;
Service startService(const FakeRoot& root, const std::vector<std::string>& flags, const std::string& output) {
    std::vector<std::string> environment{
        "PATH=" + (root.path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""),
        "HOME=" + root.path().string(), "NO_COLOR=1"};
    std::vector<std::string> args{"--system-root=" + root.path().string()};
    args.insert(args.end(), flags.begin(), flags.end());
    auto service = std::make_unique<proctest::SpawnedProcess>();
    EXPECT_TRUE(service->start(program, args, {.inherit = false, .remove = {}, .set = std::move(environment)}, output,
                               output + ".err"));
    return service;
}

// The exit status, or 128 + the signal that ended the process (-1: still running after a minute).
int waitExit(proctest::SpawnedProcess& service) {
    const std::optional<int> status = service.waitForStatus(60s);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

std::string get(int port, const std::string& path) {
    // With -s curl stays silent when the connection is refused, so an empty result means "no
    // answer yet", which the polling loops rely on.
    proc::Command c;
    c.argv = {"curl", "-s", "-H", "X-ROLE: EXPERT", "http://127.0.0.1:" + std::to_string(port) + path};
    return proc::run(c).output;
}

TEST(Startup, AnswersOnlyOnceTheCardIsInLineAndEndsCleanlyOnSigint) {
    FakeRoot root;
    // Names no real machine has, so that even a call that missed the fakes could not touch a disk.
    root.insertCard("appwarden-test-card");
    const int port = veltra::testing::freeLoopbackPort();
    const std::string output = (root.path() / "out.log").string();
    auto service = startService(root,
                                   {"--port", std::to_string(port), "--db-path", root.path().string() + "/",
                                    "--sdcard-mmcdevice", "/dev/appwarden-test-card", "--sdcard-mountpoint",
                                    "/mnt/appwarden-test-card"},
                                   output);
    std::string answer;
    for (int i = 0; i < 600 && answer.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        answer = get(port, "/api/appwarden/v1/sdcard/");
    }
    EXPECT_EQ(answer, R"({"mounted":false,"capacity":0,"used":0,"isLuks":false,"deviceExist":true})" "\n");
    EXPECT_EQ(get(port, "/api/appwarden/v1/docker"), "false\n");
    service->send(SIGINT);
    EXPECT_EQ(waitExit(*service), 0);
    const std::string log = FakeRoot::read(output);
    EXPECT_NE(log.find("Crypt status not ok! Attempt reinit..."), std::string::npos);
    EXPECT_NE(log.find("server started listening on: 127.0.0.1:" + std::to_string(port)), std::string::npos);
    EXPECT_NE(log.find("server exited properly"), std::string::npos);
    // The reinit's unlock was tried with the stored key before the server listened.
    const auto calls = root.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "cryptsetup luksOpen /dev/appwarden-test-card sdcard -"),
              calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "umount /mnt/appwarden-test-card"), calls.end());
}

TEST(Startup, AnEngineEndpointThatIsNoUrlEndsTheStart) {
    FakeRoot root;
    const std::string output = (root.path() / "out.log").string();
    auto service = startService(root,
                                   {"--docker-endpoint", "", "--db-path", root.path().string() + "/",
                                    "--sdcard-mmcdevice", "/dev/appwarden-test-card"},
                                   output);
    EXPECT_EQ(waitExit(*service), 1);
    const std::string log = FakeRoot::read(output);
    EXPECT_NE(log.find("couldn't create docker client"), std::string::npos);
    EXPECT_NE(log.find("could not init app. quitting"), std::string::npos);
    EXPECT_TRUE(root.calls().empty());
}

// Leaves out --port, because the caller picks a fresh one for each run.
std::vector<std::string> cardFlags(const FakeRoot& root) {
    return {"--db-path", root.path().string() + "/", "--sdcard-mmcdevice", "/dev/appwarden-test-card",
            "--sdcard-mountpoint", "/mnt/appwarden-test-card"};
}

// The service on `port` with the card's flags and `extra`, once it answers;
// its first answer to GET /docker lands in `answer`.
Service startAnswering(const FakeRoot& root, int port, std::vector<std::string> extra, const std::string& output,
                     std::string& answer) {
    auto flags = cardFlags(root);
    flags.insert(flags.end(), {"--port", std::to_string(port)});
    flags.insert(flags.end(), extra.begin(), extra.end());
    auto service = startService(root, flags, output);
    answer.clear();
    for (int i = 0; i < 1200 && answer.empty(); ++i) {
        std::this_thread::sleep_for(25ms);
        answer = get(port, "/api/appwarden/v1/docker");
    }
    return service;
}

// Spellings of the passphrase and format routes that no route takes, sent as
// a client would: whatever body they carry, at any log level, its secret
// reaches neither the service's output nor an answer.
TEST(Startup, ASecretSentToAMisspelledPassphraseRouteReachesNoOutputAtAnyLevel) {
    FakeRoot root;
    const std::string base = "/api/appwarden/v1/sdcard/";
    const std::vector<std::string> paths = {
        "/API/APPWARDEN/V1/SDCARD/PASSPHRASE", base + "Passphrase", base + "./passphrase", base + "x/../passphrase",
        base + "passphrase;x", base + "FORMAT", base + "formaT", base + "format%20", base + "passphrase%20%20",
        base + "passphrase%2F..%2Fformat", "/api/appwarden/v1/docker/../sdcard/passphrase", base + ".//format;"};
    const std::vector<std::pair<std::string, std::string>> bodies = {  // body, the secret in it
        {R"(["Zq9xarrSECRETk7W"])", "Zq9xarrSECRETk7W"},
        {R"({"passphrase": "Object-SECRET-x1", "Key-SECRET-x2": 1})", "-SECRET-"},
        {"738291046655123", "738291046655123"},
        {R"("String-SECRET-x3")", "String-SECRET-x3"}};
    for (int level = -1; level <= 5; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const int port = veltra::testing::freeLoopbackPort();
        const std::string output = (root.path() / "out.log").string();
        std::string answer;
        auto service = startAnswering(root, port, {"--log-level", std::to_string(level)}, output, answer);
        ASSERT_EQ(answer, "false\n");
        std::string answers;
        for (const auto& path : paths) {
            for (const auto& [body, secret] : bodies) {
                const rawhttp::Reply reply = rawhttp::request(port, "POST", path, body, "X-ROLE: ADMIN\r\n");
                EXPECT_EQ(reply.status, 404) << path;
                answers += reply.body;
                for (const auto& [name, value] : reply.headers) answers += name + ": " + value + "\n";
            }
        }
        service->send(SIGINT);
        EXPECT_EQ(waitExit(*service), 0);
        const std::string all = FakeRoot::read(output) + FakeRoot::read(output + ".err") + answers;
        for (const auto& [body, secret] : bodies) EXPECT_EQ(all.find(secret), std::string::npos) << all;
        if (level <= 0) {  // the requests were logged, their bodies by size
            EXPECT_NE(all.find("POST " + base + "x/../passphrase ADMIN <20 bytes>"), std::string::npos) << all;
        }
    }
}


// The block-device monitor's thread is stopped and joined before the objects
// it calls are gone; a ThreadSanitizer build reports any use after that.
TEST(Startup, StartedAndStoppedWithSigtermTwentyTimesItEndsCleanlyEachTime) {
    FakeRoot root;
    root.insertCard("appwarden-test-card");
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const int port = veltra::testing::freeLoopbackPort();
        const std::string output = (root.path() / "out.log").string();
        std::string answer;
        auto service = startAnswering(root, port, {}, output, answer);
        EXPECT_EQ(answer, "false\n");
        service->send(SIGTERM);
        EXPECT_EQ(waitExit(*service), 0);
        const std::string log = FakeRoot::read(output);
        EXPECT_NE(log.find("Monitor: listening for udev events"), std::string::npos) << log;
        EXPECT_NE(log.find("Monitor: channel closed"), std::string::npos) << log;
        EXPECT_NE(log.find("server exited properly"), std::string::npos) << log;
        const std::string errors = FakeRoot::read(output + ".err");
        EXPECT_EQ(errors.find("ThreadSanitizer"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    }
}

// Wrong values end the start with one line that says why and the status the
// help explains: never an abort, and no settings file that would repeat the
// refusal at the next start.
TEST(Startup, WrongValuesEndTheStartWithTheReasonAndStatusOne) {
    FakeRoot root;
    const auto file = root.path() / "a-file";
    std::ofstream(file) << "x";
    std::filesystem::create_directories(root.path() / "dbdir/appwarden-db.json");
    struct Case {
        std::vector<std::string> flags;
        int status;
        std::string line;  // in standard output or standard error
        bool initialises = false;  // gets as far as bringing the card into line
    };
    for (const Case& c : std::vector<Case>{
             {{"--db-path", file.string()}, 1, "| PANIC | Can not create db dir error=" + file.string() + ": "},
             {{"--db-path", (file / "below").string()}, 1, "| PANIC | Can not create db dir error="},
             {{"--db-path", (root.path() / "dbdir").string()}, 1,
              "| PANIC | Fatal error db file error=" + (root.path() / "dbdir/appwarden-db.json").string() +
                  ": not a regular file"},
             {{"--port", "99999"}, 1, program + ": --port 99999 is not a port: give a number from 1 to 65535"},
             {{"-p", "0"}, 1, program + ": --port 0 is not a port"},
             {{"--docker-endpoint", "127.0.0.1:2375"}, 1, "couldn't create docker client"},
             {{"--host", "192.0.2.1"}, 1, "| FATAL | listen failed", true},  // no address of this machine
             {{"--port"}, 2, "\nflag needs an argument: \"-p, --port\" (int)\nUsage of " + program + ":\n"},
             {{"--port", "8010", "-p", "8011"}, 2, "\nflag given 2 times: \"-p, --port\"; give it once\nUsage of "},
             {{"--host=::1", "-u", "::1", "--host", "::1"}, 2, "\nflag given 3 times: \"-u, --host\"; give it once\n"},
             {{"--help"}, 0, "--system-root string"},
             {{"-h"}, 0, "Exit status: 0 after a clean stop"},
         }) {
        // With no settings file, and with one written by hand.
        for (const bool handWritten : {false, true}) {
            SCOPED_TRACE(c.flags.front() + " " + c.flags.back() + (handWritten ? " over a settings file" : ""));
            root.clearCalls();
            const fs::path settings = root.path() / ".config/appwarden/appwarden.json";
            fs::remove_all(root.path() / ".config");
            if (handWritten) {
                fs::create_directories(settings.parent_path());
                std::ofstream(settings) << "{\"logging\": {\"level\": 1}}\n";
            }
            const std::string before = veltra::testing::treeSnapshot(root.path() / ".config");
            const std::string output = (root.path() / "out.log").string();
            auto flags = c.flags;
            flags.insert(flags.end(), {"--sdcard-mmcdevice", "/dev/appwarden-test-card"});
            if (c.flags.front() != "--db-path") flags.insert(flags.end(), {"--db-path", root.path().string() + "/"});
            auto service = startService(root, flags, output);
            EXPECT_EQ(waitExit(*service), c.status);
            const std::string all = FakeRoot::read(output) + FakeRoot::read(output + ".err");
            EXPECT_NE(all.find(c.line), std::string::npos) << all;
            EXPECT_EQ(all.find("terminate called"), std::string::npos) << all;
            if (!c.initialises) {
                EXPECT_TRUE(root.calls().empty());  // nothing was run on the card
            }
            EXPECT_EQ(veltra::testing::treeSnapshot(root.path() / ".config"), before);
        }
    }
}

}  // namespace
}  // namespace appwarden::test
