#pragma once

// Test helpers: a private mosquitto that can be stopped and restarted, a
// subscriber that records what the broker delivers, and a log capture.

#include "common/testing/Eventually.h"
#include "common/testing/FreePort.h"
#include "common/testing/LogCapture.h"
#include "common/testing/SpawnedProcess.h"
#include "common/testing/TempDir.h"

#include <mqtt/async_client.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mqtttest {

using namespace std::chrono_literals;

using veltra::testing::eventually;

// A mosquitto of its own on a free loopback port, with the same settings as
// the shared test broker, for tests that stop and restart the broker.
class BrokerProcess {
public:
    BrokerProcess();
    ~BrokerProcess();
    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;

    // Starts the broker and waits until it accepts connections.
    bool start();
    void stop();
    // Stops and continues the broker's process (SIGSTOP, SIGCONT): a broker that no longer reads.
    void pause();
    void resume();
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port); }
    int listenPort() const { return port; }

private:
    veltra::testing::TempDir dir{"lv-mqtt-broker"};
    std::string config;
    int port = 0;
    proctest::SpawnedProcess process;
};

// The broker URL of the shared test broker (LV_MQTT_BROKER, else the default).
std::string sharedBrokerUrl();

using veltra::testing::freeLoopbackPort;

struct Received {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
};

// Subscribes to `filter` with QoS 2, so each message arrives with the QoS it
// was published with. A new subscriber receives retained messages with the
// retained flag set; live ones arrive with it cleared.
class TestSubscriber {
public:
    TestSubscriber(const std::string& url, const std::string& filter);
    ~TestSubscriber();

    bool ready() const { return subscribed; }
    std::optional<Received> next(std::chrono::milliseconds timeout);
    // Everything that arrives within `window` (bounded even while messages keep coming).
    std::vector<Received> drain(std::chrono::milliseconds window);
    // Skips messages until one on `topic` arrives (and matches `accept`, when given).
    std::optional<Received> waitFor(const std::string& topic, std::chrono::milliseconds timeout,
                                    const std::function<bool(const Received&)>& accept = {});

private:
    mqtt::async_client client;
    bool subscribed = false;
};

// Publishes an empty retained message on each topic: removes what a test left on a shared broker.
void clearRetained(const std::string& url, const std::vector<std::string>& topics);

using veltra::testing::LogCapture;

}  // namespace mqtttest
