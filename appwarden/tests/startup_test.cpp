#include "appwarden/tests/FakeRoot.h"
#include "common/process/ChildProcess.h"
#include "services/skeleton/tests/DemoProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace appwarden::test {
namespace {

using namespace std::chrono_literals;

const std::string program = std::string(LV_BINARY_DIR) + "/bin/appwarden";

// The service as a process of its own over the fake tools; the environment is
// given to the child only, so the test process's own stays as it is.
pid_t startService(const FakeRoot& root, const std::vector<std::string>& flags, const std::string& output) {
    std::vector<std::string> environment{
        "PATH=" + (root.path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""),
        "HOME=" + root.path().string(), "APPWARDEN_TEST_ROOT=" + root.path().string(), "NO_COLOR=1"};
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& f : flags) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {  // only async-signal-safe calls from here on
        ::dup2(log, STDOUT_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(log);
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string get(int port, const std::string& path) {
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
    const pid_t pid = startService(root,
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
    ::kill(pid, SIGINT);
    EXPECT_EQ(waitExit(pid), 0);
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
    const pid_t pid = startService(root,
                                   {"--docker-endpoint", "", "--db-path", root.path().string() + "/",
                                    "--sdcard-mmcdevice", "/dev/appwarden-test-card"},
                                   output);
    EXPECT_EQ(waitExit(pid), 1);
    const std::string log = FakeRoot::read(output);
    EXPECT_NE(log.find("couldn't create docker client"), std::string::npos);
    EXPECT_NE(log.find("could not init app. quitting"), std::string::npos);
    EXPECT_TRUE(root.calls().empty());
}

}  // namespace
}  // namespace appwarden::test
