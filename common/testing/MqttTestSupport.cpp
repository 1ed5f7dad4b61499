#include "common/testing/MqttTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace mqtttest {

namespace {

bool portAccepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return open;
}

std::string uniqueClientId(const char* role) {
    static std::atomic<int> counter{0};
    return std::string("lv-test-") + role + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

BrokerProcess::BrokerProcess() {
    port = freeLoopbackPort();
    config = (dir / "mosquitto.conf").string();
    std::ofstream(config) << "listener " << port << " 127.0.0.1\n"
                          << "allow_anonymous true\npersistence false\nuser root\n"
                          << "log_type error\nlog_type warning\n";
}

BrokerProcess::~BrokerProcess() { stop(); }

bool BrokerProcess::start() {
    if (process.running()) {
        return true;
    }
    if (!process.start("mosquitto", {"-c", config}, {}, (dir / "mosquitto.log").string())) {
        return false;
    }
    return eventually([this] { return portAccepts(port); }, 5000ms);
}

void BrokerProcess::pause() {
    process.send(SIGSTOP);
}

void BrokerProcess::resume() {
    process.send(SIGCONT);
}

void BrokerProcess::stop() {
    resume();
    // A broker that does not end on SIGTERM within 3 s is killed.
    if (process.terminate(3000ms) == -1) {
        process.kill();
    }
}

std::string sharedBrokerUrl() {
    const char* url = std::getenv("LV_MQTT_BROKER");
    return url != nullptr && *url != '\0' ? url : "tcp://127.0.0.1:2883";
}

TestSubscriber::TestSubscriber(const std::string& url, const std::string& filter)
    : client(url, uniqueClientId("sub"), nullptr) {
    try {
        client.start_consuming();
        mqtt::connect_options options;
        options.set_clean_session(true);
        if (!client.connect(options)->wait_for(5000ms)) {
            return;
        }
        subscribed = client.subscribe(filter, 2)->wait_for(5000ms);
    } catch (const mqtt::exception&) {
        subscribed = false;
    }
}

TestSubscriber::~TestSubscriber() {
    try {
        if (client.is_connected()) {
            client.disconnect()->wait_for(2000ms);
        }
    } catch (const mqtt::exception&) {
    }
}

std::optional<Received> TestSubscriber::next(std::chrono::milliseconds timeout) {
    mqtt::const_message_ptr message;
    if (!client.try_consume_message_for(&message, timeout) || !message) {
        return std::nullopt;
    }
    return Received{message->get_topic(), message->to_string(), message->get_qos(), message->is_retained()};
}

std::vector<Received> TestSubscriber::drain(std::chrono::milliseconds window) {
    std::vector<Received> messages;
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        if (auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now))) {
            messages.push_back(std::move(*message));
        }
    }
    return messages;
}

std::optional<Received> TestSubscriber::waitFor(const std::string& topic, std::chrono::milliseconds timeout,
                                                const std::function<bool(const Received&)>& accept) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        if (message && message->topic == topic && (!accept || accept(*message))) {
            return message;
        }
    }
    return std::nullopt;
}

void clearRetained(const std::string& url, const std::vector<std::string>& topics) {
    try {
        mqtt::async_client client(url, uniqueClientId("clear"), nullptr);
        if (!client.connect()->wait_for(5000ms)) {
            return;
        }
        for (const auto& topic : topics) {
            client.publish(topic, "", 0, 1, true)->wait_for(2000ms);
        }
        client.disconnect()->wait_for(2000ms);
    } catch (const mqtt::exception&) {
    }
}

}  // namespace mqtttest

// Under ThreadSanitizer: the Paho libraries are not instrumented, so the
// hand-off of tokens and messages between their threads and ours is invisible
// to it, and the C library unlocks its global mutex on other threads than the
// one that locked it. These reports come from inside the library, or from the
// test subscriber, which leaves its messages and tokens to the library as it
// comes; races in the client under test, the library's callbacks into it
// included, are still reported (nothing here names the token or the message,
// whose functions are in every report of such a race).
extern "C" const char* __tsan_default_suppressions() {
    return "race:mqtt::async_client::remove_token\n"
           "race:mqtt::async_client::on_message_arrived\n"
           "race:mqtttest::TestSubscriber\n"
           "deadlock:mqtt::async_client::remove_token\n"
           "mutex:libpaho-mqtt3as.so\n";
}
