#include "appwarden/tests/FakeRoot.h"
#include "common/process/ChildProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace appwarden::test {
namespace {

using namespace std::chrono_literals;

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

const std::string program = std::string(LV_BINARY_DIR) + "/bin/appwarden";

// The service as a process of its own over the fake tools; the environment is
// given to the child only, so the test process's own stays as it is.
pid_t startService(const FakeRoot& root, const std::vector<std::string>& flags, const std::string& output) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string path = (root.path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("HOME", root.path().c_str(), 1);
        ::setenv("APPWARDEN_TEST_ROOT", root.path().c_str(), 1);
        ::setenv("NO_COLOR", "1", 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& f : flags) argv.push_back(const_cast<char*>(f.c_str()));
        argv.push_back(nullptr);
        std::freopen(output.c_str(), "w", stdout);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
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
    root.insertCard();
    const int port = freePort();
    const std::string output = (root.path() / "out.log").string();
    const pid_t pid = startService(root, {"--port", std::to_string(port), "--db-path", root.path().string() + "/"},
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
    EXPECT_NE(std::find(calls.begin(), calls.end(), "cryptsetup luksOpen /dev/mmcblk1 sdcard -"), calls.end());
}

TEST(Startup, AnEngineEndpointThatIsNoUrlEndsTheStart) {
    FakeRoot root;
    const std::string output = (root.path() / "out.log").string();
    const pid_t pid = startService(root, {"--docker-endpoint", "", "--db-path", root.path().string() + "/"}, output);
    EXPECT_EQ(waitExit(pid), 1);
    const std::string log = FakeRoot::read(output);
    EXPECT_NE(log.find("couldn't create docker client"), std::string::npos);
    EXPECT_NE(log.find("could not init app. quitting"), std::string::npos);
    EXPECT_TRUE(root.calls().empty());
}

}  // namespace
}  // namespace appwarden::test
