// The units of a device without a condition variable reach the broker as a
// retained message after it connects, and again after it is plugged anew.
#include "common/testing/RawHttp.h"
#include "linkvane/api/tests/ApiTestServer.h"
#include "linkvane/api/tests/BrokerWatch.h"
#include "common/testing/LinkvaneProcess.h"
#include "sim/coprocessor/tests/CoprocessorSimProcess.h"

#include <gtest/gtest.h>

namespace {

using namespace apitest;
using namespace veltra::testing;
using namespace std::chrono_literals;

// Port 1 of the simulated devices: a temperature sensor whose IODD has no condition variable.
const std::string kUnitsTopic = "veltra/qevo/master1/iolink/devices/port1/units";

std::string mqttUrl(const std::string& topic) {
    std::string url = brokerUrl();
    url.replace(0, url.find("://"), "mqtt");
    return url + "/" + topic;
}

// The retained message on `topic` now, empty when there is none.
std::string retainedPayload(const std::string& topic) {
    proc::Command subscribe;
    subscribe.argv = {"mosquitto_sub", "-L", mqttUrl(topic), "--retained-only", "-C", "1", "-W", "2"};
    subscribe.timeout = 10s;
    std::string output = proc::run(subscribe).output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

void clearRetained(const std::string& topic) {
    proc::Command publish;
    publish.argv = {"mosquitto_pub", "-L", mqttUrl(topic), "-r", "-n"};
    publish.timeout = 10s;
    proc::run(publish);
}

bool portConnected(int restPort, int devicePort) {
    auto reply = rawhttp::request(restPort, "GET", "/qevo/v1/devices", "", "X-ROLE: ADMIN\r\n");
    auto devices = nlohmann::json::parse(reply.body, nullptr, false);
    return devices.is_array() && devices.size() >= static_cast<std::size_t>(devicePort) &&
           devices[devicePort - 1].contains("vendorId");
}

bool unitsOfTheTemperatureSensor(const std::string& payload) {
    auto message = nlohmann::json::parse(payload, nullptr, false);
    return message.is_object() && message.value("type", "") == "unitsFromDevice" &&
           message["data"].is_object() && message["data"].value("Temperature", "") == "°C";
}

TEST(LinkvaneUnits, ADeviceWithoutConditionVariablePublishesItsUnitsOnConnectAndReconnect) {
    clearRetained(kUnitsTopic);
    TempDir home;
    veltra::sim::testing::CoprocessorSimProcess sim;
    LinkvaneProcess linkvane(home.path(), {}, 0, true, sim.socketPath());
    ASSERT_TRUE(linkvane.waitUntilServing()) << linkvane.logText();

    std::string payload;
    EXPECT_TRUE(eventually([&] { return unitsOfTheTemperatureSensor(payload = retainedPayload(kUnitsTopic)); }, 30s))
        << payload << "\n" << linkvane.logText();

    // Unplugged, the units stay retained; cleared by the test, they come back with the device.
    sim.control({{"cmd", "unplug"}, {"port", 1}});
    ASSERT_TRUE(eventually([&] { return !portConnected(linkvane.restPort(), 1); }, 20s)) << linkvane.logText();
    clearRetained(kUnitsTopic);
    EXPECT_TRUE(retainedPayload(kUnitsTopic).empty());
    sim.control({{"cmd", "plug"}, {"port", 1}});
    EXPECT_TRUE(eventually([&] { return unitsOfTheTemperatureSensor(payload = retainedPayload(kUnitsTopic)); }, 30s))
        << payload << "\n" << linkvane.logText();

    EXPECT_EQ(linkvane.terminate(), 0) << linkvane.logText();
    clearRetained(kUnitsTopic);
}

}  // namespace
