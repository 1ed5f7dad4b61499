// The whole road with the real program: linkvane drives eip-master-sim on
// 127.0.0.2 through the REST endpoints, publishes its devices on the broker,
// survives the simulator's death and forgets the master when told.
#include "common/testing/FreePort.h"
#include "common/fs/ReadFile.h"
#include "common/fs/WriteFile.h"
#include "common/process/ChildProcess.h"
#include "common/testing/SpawnedProcess.h"
#include "linkvane/core/eip/tests/SimMasterProcess.h"
#include "common/testing/TempDir.h"
#include "sim/coprocessor/tests/CoprocessorSimProcess.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSimAddress = "127.0.0.2";

std::string brokerUrl() {
    const char* url = std::getenv("LV_MQTT_BROKER");
    return url && *url ? url : "tcp://127.0.0.1:2883";
}

class LinkvaneProcess {
public:
    // The inherited HOME is removed before the new one is set, so linkvane finds only the
    // configuration under the test's directory. What the program writes goes to log, which the
    // test searches while it runs.
    LinkvaneProcess(const fs::path& home, const fs::path& log, const std::string& coprocessorSocket) {
        // The on-board master runs on the simulated co-processor (no SPI or GPIO here).
        process.start(std::string(LV_BINARY_DIR) + "/bin/linkvane", {},
                      {.inherit = true,
                       .remove = {"HOME", "IOL_COPROCESSOR_SIM"},
                       .set = {"HOME=" + home.string(), "LINKVANE_EVENT_LOGGER=1",
                               "IOL_COPROCESSOR_SIM=" + coprocessorSocket}},
                      log.string());
    }
    // SIGTERM and the exit status, or -1 when it had to be killed.
    int terminate(std::chrono::milliseconds limit) { return process.terminate(limit); }
    bool started() const { return process.running(); }

private:
    proctest::SpawnedProcess process;
};

std::string logText(const fs::path& log) { return fsutil::readWholeFile(log).value_or(""); }

// Picks a master's devices by searching the JSON text of each entry. The searched text starts with
// a quote and ends in "port", so for master 2 it is "master2port with the leading quote, which
// fits neither master 12 nor master 20. A failed request, a status other than 200 or a body that
// is no array gives an empty array, so callers can simply poll.
nlohmann::json devicesOfMaster(httplib::Client& client, int master) {
    nlohmann::json out = nlohmann::json::array();
    const auto answer = client.Get("/qevo/v1/devices", {{"X-ROLE", "ADMIN"}});
    if (!answer || answer->status != 200) {
        return out;
    }
    // With exceptions switched off, a body that is not JSON gives a discarded value, which the
    // is_array check below turns away.
    const auto all = nlohmann::json::parse(answer->body, nullptr, false);
    if (!all.is_array()) {
        return out;
    }
    for (const auto& device : all) {
        if (device.dump().find("\"master" + std::to_string(master) + "port") != std::string::npos) {
            out.push_back(device);
        }
    }
    return out;
}

}  // namespace

TEST(EipLinkvaneEndToEnd, ConnectPublishReconnectAndDisconnectAMaster) {
    if (fs::exists("/var/lib/linkvane")) {
        GTEST_SKIP() << "/var/lib/linkvane exists: linkvane would use it instead of the test's HOME";
    }
    // Only the default broker is probed; one named in the environment is taken as given, and the
    // test then runs without this check.
    if (!eiptest::tcpAccepts("127.0.0.1", 2883) && brokerUrl() == "tcp://127.0.0.1:2883") {
        GTEST_SKIP() << "no MQTT broker on 127.0.0.1:2883";
    }
    // Declared first and so destroyed last, after the processes that use files in it. In the same
    // way the co-processor outlives linkvane, which is declared after it.
    veltra::testing::TempDir home;
    const auto configDir = home / ".config/linkvane";
    fs::create_directories(configDir);
    const auto restPort = veltra::testing::freeLoopbackPort();
    ASSERT_TRUE(fsutil::writeFileAtomically(
        configDir / "config.json",
        nlohmann::json{{"loglevel", "info"}, {"mqttBrokerUrl", brokerUrl()}, {"mqttInterval", 250},
                       {"productInfo", (home / "product-info.json").string()}, {"restIp", "127.0.0.1"},
                       {"restPort", restPort}}
            .dump(2)));

    eiptest::SimMasterProcess sim(kSimAddress);
    ASSERT_TRUE(sim.start()) << "eip-master-sim did not start on " << kSimAddress;
    const auto log = home / "linkvane.log";
    veltra::sim::testing::CoprocessorSimProcess coprocessor;
    LinkvaneProcess linkvane(home.path(), log, coprocessor.socketPath());
    ASSERT_TRUE(linkvane.started());
    // The process counts as started before its REST server listens, so the first request has to
    // wait for the port.
    ASSERT_TRUE(eiptest::eventually([&] { return eiptest::tcpAccepts("127.0.0.1", restPort); }, 10s)) << logText(log);

    httplib::Client client("127.0.0.1", restPort);
    client.set_read_timeout(30, 0);
    const httplib::Headers admin{{"X-ROLE", "ADMIN"}};
    auto answer = client.Post("/qevo/v1/eip?masterIp=127.0.0.2", admin, "", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204) << answer->body;
    answer = client.Post("/qevo/v1/eip?masterIp=127.0.0.2", admin, "", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << "a second connect of the same address must be refused";

    // The MQTT subscription runs while the master comes up.
    proc::Command subscribe;
    subscribe.argv = {"mosquitto_sub", "-L", brokerUrl().replace(0, 6, "mqtt://") + "/veltra/qevo/master2/#", "-C", "1",
                      "-W", "20", "-v"};
    // Longer than the 20 s above, so the program normally ends by itself and its output is kept.
    subscribe.timeout = 25s;
    std::promise<proc::Result> published;
    // Until the join below only EXPECT may be used: an ASSERT would leave the function with the
    // thread still joinable, and its destructor would then end the whole test program.
    std::thread subscriber([&] { published.set_value(proc::run(subscribe)); });

    EXPECT_TRUE(eiptest::eventually([&] { return devicesOfMaster(client, 2).size() >= 3; }, 15s)) << logText(log);
    EXPECT_TRUE(fs::exists(configDir / "master2.json"));
    subscriber.join();
    const auto message = published.get_future().get();
    // rfind from position 0 that returns 0 means "starts with", so the topic must be the very
    // first output.
    EXPECT_EQ(message.output.rfind("veltra/qevo/master2/iolink/devices/port", 0), 0u)
        << "no measurement on the broker: " << message.output << message.error;

    // Kill the master; it must be missed and found again within 10 s of its return.
    sim.kill(SIGKILL);
    EXPECT_TRUE(eiptest::eventually([&] { return logText(log).find("handleConnection oopsie lost connection?") !=
                                                std::string::npos; }, 10s));
    std::this_thread::sleep_for(1s);
    // The log keeps growing and already holds this line from the first connection; only a higher
    // count proves a new one.
    const auto mainLoops = eiptest::occurrences(logText(log), "EIP master: 2 entering main loop!");
    eiptest::SimMasterProcess back(kSimAddress);
    ASSERT_TRUE(back.start());
    const auto backAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(eiptest::eventually([&] {
        return eiptest::occurrences(logText(log), "EIP master: 2 entering main loop!") > mainLoops;
    }, 10s)) << "no reconnection within 10 s";
    EXPECT_LT(std::chrono::steady_clock::now() - backAt, 10s);
    // Reaching the main loop is not enough: the devices on the three occupied ports must be listed
    // again too.
    EXPECT_TRUE(eiptest::eventually([&] { return devicesOfMaster(client, 2).size() >= 3; }, 10s));

    answer = client.Delete("/qevo/v1/eip?masterIp=127.0.0.2", admin);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
    // Checked without waiting, so the file must be gone by the time the request is answered.
    EXPECT_FALSE(fs::exists(configDir / "master2.json"));
    EXPECT_TRUE(devicesOfMaster(client, 2).empty());
    answer = client.Delete("/qevo/v1/eip?masterIp=127.0.0.2", admin);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);

    // Ending the program first makes the log final before it is read for the last time. A status
    // of -1 would mean that it ignored SIGTERM for 10 s.
    EXPECT_EQ(linkvane.terminate(10s), 0) << logText(log);
    const auto text = logText(log);
    EXPECT_NE(text.find("connectEipMaster with IP: 127.0.0.2"), std::string::npos);
    EXPECT_NE(text.find("DeviceManager - successfully removed config"), std::string::npos);
}
