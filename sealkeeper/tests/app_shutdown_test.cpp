// The daemon's own shutdown: a part that does not stop within its limit ends
// the process, so nothing it still uses is freed under it.

#include "sealkeeper/App.h"
#include "sealkeeper/Config.h"
#include "sealkeeper/tests/NorixSim.h"

#include "common/testing/FreePort.h"

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace sktest {
namespace {

using namespace std::chrono_literals;

TEST(AppShutdown, PartStillBusyAfterItsLimitEndsTheProcessWithStatusOne) {
    // Forked where it stands: the notification stand-in below runs once, in this process.
    GTEST_FLAG_SET(death_test_style, "fast");
    const TempDir dir("sealkeeper-shutdown");
    fs::create_directories(dir / "cr");
    NorixSim norix(dir);
    const fs::path socket = dir / "sealkeeper.sock";
    const std::string port = std::to_string(veltra::testing::freeLoopbackPort());
    const std::string home = "HOME=" + (dir / "home").string();
    std::vector<std::string> args{"sealkeeper", "--port", port, "--norix-url", norix.url(), "--db-path",
                                  (dir / "db").string(), "--ca-path", (dir / "ca").string(), "--ca-crpath",
                                  (dir / "cr").string(), "--trigger-socket", socket.string()};
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            ::putenv(const_cast<char*>(home.c_str()));
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            std::string error;
            auto app = app::App::InitApp(NewConfig(static_cast<int>(argv.size()), argv.data()), error);
            if (!app) {
                std::fprintf(stderr, "init failed: %s\n", error.c_str());
                std::_Exit(3);
            }
            // A client that connects and never writes keeps its connection task
            // reading for ten seconds, far beyond the limit given below.
            std::thread([&socket] {
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                while (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    std::this_thread::sleep_for(20ms);
                }
                std::this_thread::sleep_for(200ms);
                ::kill(::getpid(), SIGINT);
            }).detach();
            app->Run(300ms);
        },
        ::testing::ExitedWithCode(1), "LOCAL TRIGGER: timeout while waiting for shutdown(.|\n)*errors while shutdown\\.\\.");
}

}  // namespace
}  // namespace sktest
