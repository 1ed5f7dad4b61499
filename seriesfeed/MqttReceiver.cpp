/*
 * Connects to the broker, subscribes, and carries each message from the client's callback through
 * the queue to the mapper and the writer. The callback only copies and queues; ReceiveMqttMessage
 * maps and writes on its caller's thread, so slow writing blocks the callback once the queue is
 * full. Destroying the subscriber closes the queue, which ends the receiver loop just as a stop
 * request does, and messages already queued are still written.
 */
#include "seriesfeed/MqttReceiver.h"

#include "common/net/TcpNoDelay.h"
#include "seriesfeed/Log.h"
#include "seriesfeed/Url.h"

#include <condition_variable>
#include <mutex>

namespace seriesfeed::services {

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(20);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// These bound the client's own reconnects, which begin only after a first successful connect;
// until then connect() does the retrying.
constexpr auto kReconnectMin = std::chrono::seconds(1);
constexpr auto kReconnectMax = std::chrono::seconds(3);

// Logs the outcome of a subscription when the broker has answered it.
class SubscribeListener : public mqtt::iaction_listener {
    void on_success(const mqtt::token&) override { log::info("Subscribed to: {}", kSubscription); }
    void on_failure(const mqtt::token& token) override {
        log::error("subscribing to {} failed (reason code {})", kSubscription, token.get_return_code());
    }
};

SubscribeListener& subscribeListener() {
    // One static object, because the broker's answer can come after connected() has returned and
    // the listener must still exist then.
    static SubscribeListener listener;
    return listener;
}

// Sleeps `interval` unless `stop` comes first; true when it did not.
bool sleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds interval) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, stop, interval, [] { return false; });
}

}  // namespace

MqttSubscriber::MqttSubscriber(std::shared_ptr<mqtt::async_client> given, MessageQueue& messages)
    : client(std::move(given)), queue(messages) {
    options = mqtt::connect_options_builder()
                  .keep_alive_interval(kKeepAlive)
                  .clean_session(true)
                  .connect_timeout(kConnectTimeout)
                  .automatic_reconnect(kReconnectMin, kReconnectMax)
                  .mqtt_version(MQTTVERSION_DEFAULT)  // 3.1.1, falling back to 3.1
                  .finalize();
    // Set before any connect, since connected() makes the subscription and must see the first
    // connection too.
    client->set_callback(*this);
    log::info("created mqtt-client with opts: {{Broker:{} ClientID:{} CleanSession:true KeepAlive:{}s "
              "ConnectTimeout:{}s AutoReconnect:true MaxReconnectInterval:{}s ConnectRetry:true}}",
              utils::withoutPassword(client->get_server_uri()), client->get_client_id(), kKeepAlive.count(), kConnectTimeout.count(),
              kReconnectMax.count());
}

MqttSubscriber::~MqttSubscriber() {
    // A message handler waiting on the queue must let go before the client goes.
    queue.close();
    try {
        // Callbacks are switched off before the disconnect so that none reaches this object while
        // it is being destroyed. Client errors are caught because a destructor must not throw.
        client->disable_callbacks();
        if (client->is_connected()) {
            client->disconnect(std::chrono::milliseconds(500).count())->wait_for(std::chrono::seconds(2));
        }
    } catch (const mqtt::exception& error) {
        log::debug("MQTT client not closed cleanly: {}", error.what());
    }
}

// A failed attempt shows up as an exception, either from starting the connect or from waiting on
// its token; it is logged, and the next try follows after the pause. True means connected, false
// that a stop came first.
bool MqttSubscriber::connect(std::stop_token stop, std::chrono::milliseconds retryInterval) {
    while (!stop.stop_requested()) {
        try {
            auto token = client->connect(options);
            // Waits in slices, so a stop is seen while the connect is under way.
            while (!token->wait_for(std::chrono::milliseconds(200))) {
                if (stop.stop_requested()) {
                    return false;
                }
            }
            return true;
        } catch (const mqtt::exception& error) {
            log::warn("{}", error.what());
        }
        if (!sleepUnlessStopped(stop, retryInterval)) {
            return false;
        }
    }
    return false;
}

// Runs after the first connect and after each automatic reconnect. The subscription is sent
// without waiting for its answer, because waiting here would block the client's callback thread.
void MqttSubscriber::connected(const std::string&) {
    log::info("MQTT connection established");
    if (netutil::setNoDelayOnConnectionsTo(client->get_server_uri()) <= 0) {
        log::debug("TCP_NODELAY not set on the broker connection");
    }
    try {
        client->subscribe(kSubscription, 0, nullptr, subscribeListener());
    } catch (const mqtt::exception& error) {
        log::error("subscribing to {} failed: {}", kSubscription, error.what());
    }
}

void MqttSubscriber::connection_lost(const std::string& cause) {
    log::warn("Lost connection to broker ({})", cause);
    log::info("Attempting reconnect to broker...");
}

void MqttSubscriber::message_arrived(mqtt::const_message_ptr message) {
    // Topic and payload are copied, so the queue does not depend on the library's message object.
    // After a close, put refuses the message and it is let go.
    queue.put(MqttMessage{message->get_topic(), message->to_string()});
}

std::unique_ptr<MqttSubscriber> CreateMqttClient(std::stop_token stop, const MqttSettings& settings,
                                                 MessageQueue& queue, MqttClientFactory factory,
                                                 std::chrono::milliseconds firstConnectRetry) {
    if (!factory) {
        factory = [](const std::string& broker, const std::string& clientId) {
            return std::make_shared<mqtt::async_client>(broker, clientId, mqtt::create_options(MQTTVERSION_DEFAULT));
        };
    }
    auto subscriber = std::make_unique<MqttSubscriber>(factory(settings.Broker, settings.Clientid), queue);
    // The result is not needed: after a stop the subscriber is returned unconnected, and
    // isConnected() tells the two cases apart.
    subscriber->connect(stop, firstConnectRetry);
    return subscriber;
}

void ReceiveMqttMessage(std::stop_token stop, MessageQueue& queue, Seriesfeed& writer, MessageMapper& mapper) {
    // The warnings of dropped input go out at most once a second, also while no message
    // comes, so the last of a burst is told without waiting for the next message.
    constexpr auto kReportPatience = std::chrono::milliseconds(1000);
    auto handle = [&](const MqttMessage& message) {
        auto points = mapper.handleMqttMessage(message.topic, message.payload);
        if (!points.empty()) {
            writer.Write(points);
        }
    };
    bool ended = false;
    while (!ended) {
        // An empty result is either a time-out, which goes on to the reports, or the end, which
        // takeFor marks in ended.
        if (auto message = queue.takeFor(stop, kReportPatience, ended)) {
            handle(*message);
        }
        mapper.reportDrops();
        writer.ReportDrops();
    }
    // What the queue took in before the end is written too.
    while (auto message = queue.takeLeft()) {
        handle(*message);
    }
    // Forced, since no later call would report the drops of the last second.
    mapper.reportDrops(true);
    // Must follow the last Write: closing sends what is batched, and a Write after it would drop
    // its points.
    writer.CloseConnecion();
    log::info("Context cancelled, quitting listener...");
}

}  // namespace seriesfeed::services
