// Masters, devices, process data, parameters, data rate and port modes of
// the running linkvane with coprocessor-sim, driven over HTTP.
#include "common/testing/RawHttp.h"
#include "linkvane/api/tests/ApiTestServer.h"
#include "linkvane/api/tests/BrokerWatch.h"
#include "common/fs/ReadFile.h"
#include "common/testing/LinkvaneProcess.h"
#include "sim/coprocessor/tests/CoprocessorSimProcess.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace apitest;
using namespace veltra::testing;
using namespace std::chrono_literals;

// Linkvane runs here against a coprocessor simulator and a temporary home. Requests go in over
// REST as ADMIN, and where they change something the tests look for it from another side too: the
// simulator's status, the files under the home directory, the broker or the log. The fixture owns
// the simulator and the process, and a test body begins once three devices are identified. Port 4
// has no device and serves as the empty case. Paths count ports from 1 but JSON arrays from 0, so
// port 3 is ports[2].
rawhttp::Reply call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
    return rawhttp::request(port, method, path, body, "X-ROLE: ADMIN\r\n");
}

// With exceptions off, a body that is not JSON gives a discarded value instead of a throw, and
// contains() is false on it. The polling loops can therefore simply ask again.
nlohmann::json jsonOf(const rawhttp::Reply& reply) { return nlohmann::json::parse(reply.body, nullptr, false); }

class LinkvaneDevices : public ::testing::Test {
protected:
    void SetUp() override {
        linkvane = std::make_unique<LinkvaneProcess>(home.path(), std::vector<std::string>{}, 0, true, sim.socketPath());
        ASSERT_TRUE(linkvane->waitUntilServing()) << linkvane->logText();
        port = linkvane->restPort();
        ASSERT_TRUE(eventually([&] {
            auto devices = jsonOf(call(port, "GET", "/qevo/v1/devices"));
            int present = 0;
            for (const auto& device : devices) {
                present += device.contains("vendorId") ? 1 : 0;
            }
            return present == 3 && devices[0]["ioddAvailable"] == true;
        }, 20s)) << linkvane->logText();
    }
    void TearDown() override {
        if (linkvane) {
            EXPECT_EQ(linkvane->terminate(), 0) << linkvane->logText();
        }
    }

    // Members are destroyed in reverse order, so the process object goes before the simulator
    // whose socket it was given and before its home directory.
    TempDir home;
    veltra::sim::testing::CoprocessorSimProcess sim;
    std::unique_ptr<LinkvaneProcess> linkvane;
    int port = 0;
};

TEST_F(LinkvaneDevices, ListsMastersDevicesAndIdentifiesPresentDevices) {
    auto masters = jsonOf(call(port, "GET", "/qevo/v1/masters"));
    ASSERT_EQ(masters.size(), 1u) << masters.dump();
    EXPECT_EQ(masters[0]["masterNumber"], 1);
    EXPECT_EQ(masters[0]["numberOfPorts"], 4);
    EXPECT_EQ(masters[0]["ipAddress"], "");
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // the macro's arguments.
    EXPECT_EQ(masters[0]["interval"], (nlohmann::json{{"value", 250}, {"unit", "ms"}}));

    auto devices = jsonOf(call(port, "GET", "/qevo/v1/devices"));
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0]["deviceAlias"], "master1port1");
    EXPECT_EQ(devices[0]["vendorId"], 1234);
    EXPECT_EQ(devices[0]["deviceId"], 70001);
    EXPECT_EQ(devices[0]["ioddAvailable"], true) << devices.dump();
    EXPECT_EQ(devices[2]["ioLinkRevision"], "1.0");
    // The whole object is compared, so an empty port must show exactly these three fields and no
    // vendorId or ioddAvailable.
    EXPECT_EQ(devices[3], (nlohmann::json{{"masterNumber", 1}, {"portNumber", 4}, {"deviceAlias", "master1port4"}}));

    auto identification = call(port, "GET", "/qevo/v1/devices/master1port1/identification");
    EXPECT_EQ(identification.status, 200);
    EXPECT_EQ(jsonOf(identification)["vendorName"], "Veltra Sim Devices");
    EXPECT_EQ(call(port, "GET", "/qevo/v1/devices/master1port4/identification").status, 404);
}

TEST_F(LinkvaneDevices, ProcessDataIsReadWithItsTimeAndWrittenToTheDevice) {
    auto read = jsonOf(call(port, "GET", "/qevo/v1/devices/master1port1/processdata/value"));
    ASSERT_TRUE(read.contains("ts")) << read.dump();
    EXPECT_EQ(read["ts"].get<std::string>().size(), 30u);
    EXPECT_EQ(read["getData"]["ioLink"]["value"].size(), 4u) << read.dump();

    auto write = call(port, "POST", "/qevo/v1/devices/master1port3/processdata/value",
                      R"({"ioLink":{"valid":true,"value":[165]}})");
    EXPECT_EQ(write.status, 204) << write.body;
    // The byte 165 is 0xA5, so it is accepted in the simulator's dump as decimal or as hex in
    // either case.
    EXPECT_TRUE(sim.waitFor([](const nlohmann::json& status) {
        return status["ports"][2]["processDataOut"].dump().find("165") != std::string::npos ||
               status["ports"][2]["processDataOut"].dump().find("a5") != std::string::npos ||
               status["ports"][2]["processDataOut"].dump().find("A5") != std::string::npos;
    })) << sim.port(3).dump();
    auto echoed = jsonOf(call(port, "GET", "/qevo/v1/devices/master1port3/processdata/value"));
    EXPECT_EQ(echoed["setData"]["ioLink"]["value"][0], 165) << echoed.dump();
}

TEST_F(LinkvaneDevices, ParametersAreReadFromAndWrittenToTheDevice) {
    // The value is an array of byte numbers that is turned back into text: 86, 101, 108 become
    // "Vel".
    auto vendor = jsonOf(call(port, "GET", "/qevo/v1/devices/master1port1/parameters/16/value"));
    std::string text;
    for (const auto& byte : vendor["value"]) {
        text += static_cast<char>(byte.get<int>());
    }
    EXPECT_EQ(text, "Veltra Sim Devices");
    auto parameters = jsonOf(call(port, "GET", "/qevo/v1/devices/master1port1/parameters?accessRight=rw"));
    EXPECT_NE(parameters.dump().find(R"("index":64)"), std::string::npos) << parameters.dump();

    EXPECT_EQ(call(port, "POST", "/qevo/v1/devices/master1port1/parameters/24/value", R"({"value":[65,66]})").status,
              204);
    // A 204 alone would not prove that the write left linkvane. The simulator's list of writes
    // must name index 24, the value must read back over REST, and the simulator must hold it: 65
    // and 66 are 0x41 and 0x42, hence "4142".
    auto writes = sim.control({{"cmd", "writes"}, {"port", 1}});
    EXPECT_NE(writes.dump().find("24"), std::string::npos) << writes.dump();
    auto tag = jsonOf(call(port, "GET", "/qevo/v1/devices/master1port1/parameters/24/value"));
    EXPECT_EQ(tag["value"], (nlohmann::json{65, 66}));
    auto held = sim.control({{"cmd", "parameter"}, {"port", 1}, {"index", 24}, {"subindex", 0}});
    EXPECT_NE(held.dump().find("4142"), std::string::npos) << held.dump();
    // An IO-Link index has 16 bits, so 70000 is beyond the highest one, 65535, and is refused as a
    // bad request.
    EXPECT_EQ(call(port, "GET", "/qevo/v1/devices/master1port1/parameters/70000/value").status, 400);
}

TEST_F(LinkvaneDevices, DataRateChangesConfigAndPublishRate) {
    const std::string topic = "veltra/qevo/master1/iolink/devices/port1/data/fromdevice";
    // Only this instance's payloads count: they carry the mark of its script.
    const std::string mark = uniqueMark();
    ASSERT_EQ(call(port, "POST", "/internal/qevo/v2/scripting/master1port1/content/rate", markingScript(mark)).status,
              204);
    // Counting starts after the first marked payload, or the time the script needs to take effect
    // would lower the slow count.
    ASSERT_FALSE(nextMarked(topic, mark, 20s).empty());
    auto marked = [&](std::chrono::seconds window) {
        int count = 0;
        for (const auto& payload : payloadsWithin(topic, window)) {
            count += payload.find(mark) != std::string::npos ? 1 : 0;
        }
        return count;
    };
    int slow = marked(3s);
    ASSERT_EQ(call(port, "POST", "/qevo/v1/mqtt/datarate", R"({"interval":{"value":100,"unit":"ms"}})").status, 204);
    // The file is read right after the 204 without waiting, so the new interval must be stored
    // before the answer. An unreadable file becomes "{}", which fails the comparison below with a
    // null.
    auto config = nlohmann::json::parse(
        fsutil::readWholeFile(home.path() / ".config/linkvane/config.json").value_or("{}"), nullptr, false);
    EXPECT_EQ(config["mqttInterval"], 100);
    EXPECT_EQ(jsonOf(call(port, "GET", "/qevo/v1/mqtt/datarate"))["interval"]["value"], 100);
    int fast = marked(3s);
    // Three seconds hold about 12 messages at 250 ms and about 30 at 100 ms, a factor of 2.5 of
    // which 2 is demanded. The lower bound on slow matters as well: with slow at 0 the comparison
    // below would hold for any count.
    EXPECT_GE(slow, 5);
    EXPECT_GE(fast, 2 * slow) << "250 ms: " << slow << " messages in 3 s, 100 ms: " << fast;
}

TEST_F(LinkvaneDevices, PortModeChangeReachesTheMasterAndItsFile) {
    const std::string path = "/qevo/v1/masters/1/ports/4/configuration";
    auto before = sim.port(4);
    auto write = call(port, "POST", path, R"({"mode":"DIGITAL_OUTPUT","iqConfiguration":"DIGITAL_INPUT"})");
    ASSERT_EQ(write.status, 204) << write.body;
    EXPECT_EQ(call(port, "GET", path).body,
              R"({"mode":"DIGITAL_OUTPUT","iqConfiguration":"DIGITAL_INPUT","deviceAlias":"master1port4"})");
    // The mode is compared with the one noted before the POST, so the test needs no knowledge of
    // the simulator's number for it.
    EXPECT_TRUE(sim.waitFor([&](const nlohmann::json& status) { return status["ports"][3]["mode"] != before["mode"]; }))
        << before.dump() << " / " << sim.port(4).dump();
    auto file = nlohmann::json::parse(
        fsutil::readWholeFile(home.path() / ".config/linkvane/master1.json").value_or("{}"), nullptr, false);
    EXPECT_EQ(file["port3"], (nlohmann::json{{"portModePin2", 0x10}, {"portModePin4", 4}})) << file.dump();
}

// Mode changes met ports still busy with another request (the co-processor
// answers "busy"), and that came back as an internal server error. Parameter
// reads run beside them, as on a gateway whose devices are being looked at.
TEST_F(LinkvaneDevices, ConcurrentPortModeChangesWaitTheirTurnInsteadOfFailingBusy) {
    // cq is the number expected for this mode after the change, before the setting of the other
    // pin is added to it.
    struct Mode {
        const char* name;
        int cq;
    };
    const std::array<Mode, 4> modes{{{"IOLINK_AUTOSTART", 12}, {"DIGITAL_INPUT", 3}, {"DIGITAL_OUTPUT", 4},
                                     {"DEACTIVATED", 0}}};
    constexpr int kClients = 8;
    constexpr int kRounds = 6;
    std::mutex mutex;
    std::vector<std::string> failures;
    // A port without any accepted change keeps -1, and -1 | 0x10 is still -1, which equals none of
    // the expected modes, so such a port fails the check at the end.
    std::array<int, 4> lastCq{-1, -1, -1, -1};  // per port, of the change answered last
    // Slower parameter answers keep ports 1 to 3 occupied for longer, which makes it likely that a
    // mode change meets a request in progress. Port 4 has no device to read from.
    for (int p = 1; p <= 3; ++p) {
        sim.control({{"cmd", "isduDelay"}, {"port", p}, {"ms", 40}});
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int p = 1; p <= 3; ++p) {
        // p is captured by value because the loop changes it while the thread runs. The replies
        // are ignored, since these reads are there for the load they cause.
        readers.emplace_back([&, p] {
            while (!done) {
                call(port, "GET", "/qevo/v1/devices/master1port" + std::to_string(p) + "/parameters/16/value");
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> clients;
        for (int client = 0; client < kClients; ++client) {
            clients.emplace_back([&, round, client] {
                // Eight clients share four ports, so clients 1 and 5 both take index 1. In round 0
                // they pick modes 1 and (0 + 5 + 1) % 4 = 2. Without the client / 4 term both
                // would ask for the same mode and could not compete.
                const int portIndex = client % 4;
                // The two clients of a port ask for different modes.
                const Mode& mode = modes[(round + client + client / 4) % 4];
                const std::string body =
                    std::string(R"({"mode":")") + mode.name + R"(","iqConfiguration":"DIGITAL_INPUT"})";
                // Waiting for its turn may take longer than a client's usual patience.
                rawhttp::Connection connection(port);
                auto reply = connection.exchange(
                    "POST /qevo/v1/masters/1/ports/" + std::to_string(portIndex + 1) +
                        "/configuration HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nX-ROLE: ADMIN\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                    60000);
                // The lock is taken after the reply has arrived, so the requests themselves still
                // overlap. It guards both failures and lastCq.
                std::lock_guard lock(mutex);
                if (reply.status != 204) {
                    failures.push_back(std::to_string(reply.status) + " " + reply.body);
                } else {
                    lastCq[portIndex] = mode.cq;
                }
            });
        }
        // Joining here keeps rounds apart: at most eight changes are under way at once, two for
        // each port.
        for (auto& client : clients) {
            client.join();
        }
    }
    // The readers loop until this flag is set, so it must come before their join. Destroying a
    // thread that is still joinable would end the test program.
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    // The message is built only when the expectation fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kClients * kRounds << " failed, first: "
                                  << failures.front() << "\n" << linkvane->logText();
    auto status = sim.control({{"cmd", "status"}});
    auto file = nlohmann::json::parse(
        fsutil::readWholeFile(home.path() / ".config/linkvane/master1.json").value_or("{}"), nullptr, false);
    // The simulator reports both pins in one number. Every change asked for DIGITAL_INPUT on the
    // second pin, which adds 0x10, so DIGITAL_OUTPUT shows as 4 | 0x10 = 20.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(status["ports"][i]["mode"], lastCq[i] | 0x10) << "port " << i + 1 << ": " << status.dump();
        EXPECT_EQ(file["ports"][i]["portModePin4"], lastCq[i]) << "port " << i + 1 << ": " << file.dump();
    }
}

// Under port churn about half of the selector posts answered 500. They were
// posts for devices away at that moment (unplugged, or on port 4, which has
// none): a device with an IODD loses its selection identity with the IODD
// event that follows its disconnection, and until it is back such a post is
// refused and touches no file. A post for a device that is there is stored,
// however often it came and went before.
TEST_F(LinkvaneDevices, DataSelectorPostsUnderPortChurnAreRefusedOnlyWhileTheDeviceIsAway) {
    const std::string path = "/qevo/v1/dataselector/master1port1";
    const std::string selection = R"({"pdValues":[{"id":"Temperature","enabled":true},{"id":"Status","enabled":false}],)"
                                  R"("boolFlags":[{"id":"Alarm","enabled":true}]})";
    const std::string shown = R"({"pdValues":[{"id":"Status","enabled":false},{"id":"Temperature","enabled":true}],)"
                              R"("boolFlags":[{"id":"Alarm","enabled":true}]})";
    const auto file = home.path() / ".config/linkvane/master1port1.dsconf";
    auto present = [&] { return jsonOf(call(port, "GET", "/qevo/v1/devices"))[0].contains("vendorName"); };
    // How often the pipeline was told that the IODD of port 1's device is there.
    auto ioddAnnouncements = [&] {
        const std::string log = linkvane->logText();
        const std::string line = "Iodd available for device connected on port 1 ";
        std::size_t count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++count;
        }
        return count;
    };

    const std::string port4 = "/qevo/v1/dataselector/master1port4";
    EXPECT_EQ(call(port, "POST", port4, selection).body, R"({"code":101,"message":"Internal server error"})");
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/linkvane/master1port4.dsconf"));

    ASSERT_TRUE(eventually([&] { return ioddAnnouncements() >= 1; }, 10s)) << linkvane->logText();
    for (int round = 0; round < 3; ++round) {
        sim.control({{"cmd", "unplug"}, {"port", 1}});
        ASSERT_TRUE(eventually([&] { return !present(); }, 10s)) << round;
        const auto before = fsutil::readWholeFile(file).value_or("");
        auto away = call(port, "POST", path, R"({"pdValues":[{"id":"Temperature","enabled":false}]})");
        EXPECT_EQ(away.body, R"({"code":101,"message":"Internal server error"})") << round;
        EXPECT_EQ(fsutil::readWholeFile(file).value_or(""), before) << round;

        const auto announced = ioddAnnouncements();
        sim.control({{"cmd", "plug"}, {"port", 1}});
        ASSERT_TRUE(eventually(present, 10s)) << round;
        auto there = call(port, "POST", path, selection);
        EXPECT_EQ(there.status, 204) << round << " " << there.body << linkvane->logText();
        EXPECT_EQ(call(port, "GET", path).body, shown) << round;
        EXPECT_EQ(fsutil::readWholeFile(file).value_or(""),
                  "1234 70001 1.1 0\n1;0;Temperature\n0;0;Status\n1;1;Alarm\n") << round;
        ASSERT_TRUE(eventually([&] { return ioddAnnouncements() > announced; }, 10s)) << round;
    }
}

}  // namespace
