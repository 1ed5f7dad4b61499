// Many clients reading the time configuration at once from a Yocto back-end
// on a root tree: every answer whole, and (under ThreadSanitizer) no data
// race in reading ntp.conf's patterns.

#include "sysdeck/api/ApiServer.h"
#include "sysdeck/firmware/FirmwareServices.h"
#include "sysdeck/settings/SettingsServiceYocto.h"
#include "common/testing/FakeCommands.h"
#include "sysdeck/tests/support/HttpClient.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace veltra::qevo {
namespace {

using namespace std::chrono_literals;

TEST(TimeConfigurationConcurrency, ConcurrentReadsOfTheNtpServersShareCompiledPatterns) {
    sysdecktest::TempTree tree;
    veltra::testing::FakeCommands fakes(tree.path("/fakebin"));
    fakes.add("systemctl");
    fakes.usePath();
    tree.write("/usr/share/zoneinfo/Europe/Berlin", "TZif");
    tree.makeDirectory("/data/etc/time");
    std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Berlin", tree.path("/data/etc/time/localtime"));
    tree.write("/etc/ntp.conf", "server a.example iburst\nserver 127.127.1.0\nfudge 127.127.1.0 stratum 14\n");

    ApiServer::Dependencies dependencies;
    dependencies.settings = std::make_shared<SettingsServiceYocto>();
    dependencies.firmware = std::make_shared<FirmwareServiceNoop>();
    ApiServer server(ApiAddress{"127.0.0.1", 0}, std::move(dependencies));
    ASSERT_TRUE(server.start());
    const auto port = server.waitUntilListening(20s);
    ASSERT_TRUE(port);

    const std::string expected =
        R"({"ntpServer":{"isEnabled":true,"isSyncing":true,"servers":["a.example"]},"timezone":"Europe\/Berlin"})";
    constexpr int kClients = 8;
    constexpr int kRequestsEach = 5;
    std::atomic<int> whole{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            sysdecktest::HttpClient client("127.0.0.1", *port);
            for (int i = 0; i < kRequestsEach; ++i) {
                const auto answer = client.send("GET", "/api/veltra/time/configuration");
                if (answer.status == 200 && answer.body == expected) ++whole;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(whole, kClients * kRequestsEach);
    server.join();
}

}  // namespace
}  // namespace veltra::qevo
