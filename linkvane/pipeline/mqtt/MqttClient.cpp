#include "linkvane/pipeline/mqtt/MqttClient.h"

#include <cstdint>

#include "common/net/TcpNoDelay.h"
#include "linkvane/core/config/Configuration.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

namespace veltra::qevo {

namespace {

constexpr int kKeepAliveSeconds = 20;
constexpr auto kConnectRetryInterval = std::chrono::seconds(1);
// The retry sleep is cut into slices so a stop request is seen quickly.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(50);
// Finished tokens are let go by the publishing thread once this many wait.
constexpr std::size_t kReleaseBatch = 64;
constexpr int kNoPacketId = 0x10000;

// Handlers run on the publisher's thread inside the bus: nothing may escape them.
template <typename Body>
void guardHandler(const char* name, Body&& body) {
    try {
        body();
    } catch (const std::exception& error) {
        spdlog::error("MqttClient::{}() - message dropped: {}", name, error.what());
    }
}

}  // namespace

std::shared_ptr<mqtt::async_client> makeAsyncClient(const std::string& serverUri, const std::string& clientId,
                                                    int maxQueuedMessages) {
    return std::make_shared<mqtt::async_client>(serverUri, clientId, maxQueuedMessages, nullptr);
}

MqttCallback::MqttCallback(std::function<void()> onConnected, std::function<void()> onLost)
    : onConnected(std::move(onConnected)), onLost(std::move(onLost)) {}

MqttCallback::~MqttCallback() = default;

void MqttCallback::connected(const std::string& cause) {
    spdlog::info("Connected to configured MQTT broker as {}. Cause: {}", kMqttClientId, cause);
    if (onConnected) {
        onConnected();
    }
}

void MqttCallback::connection_lost(const std::string& cause) {
    spdlog::error("MQTT Connection lost. Cause: {}", cause);
    if (onLost) {
        onLost();
    }
}

MqttClient::MqttClient(std::shared_ptr<dp::event_bus> bus)
    : MqttClient(std::move(bus), Configuration::getInstance().getMqttBrokerUrl()) {}

MqttClient::MqttClient(std::shared_ptr<dp::event_bus> bus, const std::string& serverUri)
    // No persistence: nothing is written to disk, a message in flight is lost with the process.
    : MqttClient(std::move(bus), makeAsyncClient(serverUri, kMqttClientId)) {}

MqttClient::MqttClient(std::shared_ptr<dp::event_bus> bus, std::shared_ptr<mqtt::iasync_client> givenClient)
    : client(std::move(givenClient)),
      callback([this] { onConnected(); }, [this] { linkUp = false; }),
      eventBus(std::move(bus)),
      brokerUrl(client->get_server_uri()) {
    client->set_callback(callback);
    registerHandlers();
}

MqttClient::~MqttClient() {
    // Join first: the connect thread uses this object, and the base class
    // destructor would only join after this part is gone.
    join();
    registrations.clear();
    disconnect();
    closing = true;
    while (replaysRunning.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The library tells the listener of every message it still holds, which
    // it fails once disconnected; the listener is part of this object.
    const auto waitedFrom = std::chrono::steady_clock::now();
    while (outgoing.inFlightBytes() > 0 && std::chrono::steady_clock::now() - waitedFrom < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    try {
        client->disable_callbacks();
    } catch (const mqtt::exception& error) {
        spdlog::debug("MqttClient::~MqttClient() - callbacks not removed: {}", error.what());
    }
    // Let a client that only we hold go before the callback it points to.
    if (client.use_count() == 1) {
        client.reset();
    }
    tokens.release(client.get());
}

void MqttClient::registerHandlers() {
    registrations.push_back(eventBus->register_handler<TransformedMeasurementEvent>(
        this, &MqttClient::onTransformedMeasurementEvent));
    registrations.push_back(
        eventBus->register_handler<ConnectivityEvent>(this, &MqttClient::onConnectivityEvent));
    registrations.push_back(eventBus->register_handler<TransformedConditionEvent>(
        this, &MqttClient::onTransformedConditionEvent));
}

std::string MqttClient::serverUri() const {
    return brokerUrl;
}

bool MqttClient::isConnected() const {
    return client->is_connected();
}

bool MqttClient::connect() {
    if (isConnected()) {
        return true;
    }
    std::lock_guard lock(connectMutex);
    reportFinishedTry();
    if (connectTry) {
        return false;  // the previous try is still under way
    }
    mqtt::connect_options options;
    options.set_keep_alive_interval(kKeepAliveSeconds);
    options.set_clean_session(true);
    options.set_automatic_reconnect(true);
    try {
        // Only starts the connection: its outcome is looked at on the next round.
        connectTry = client->connect(options);
    } catch (const mqtt::exception& error) {
        spdlog::error("MQTT Connection failed: {}", error.what());
    }
    return isConnected();
}

void MqttClient::reportFinishedTry() {
    if (!connectTry || !connectTry->is_complete()) {
        return;
    }
    if (connectTry->get_return_code() != 0) {
        spdlog::error("Failed to connect to MQTT broker {}.", serverUri());
    }
    connectTry.reset();
}

void MqttClient::run() {
    // One connect per second while there is no connection, for the whole run:
    // the library's own reconnection only tries on a coarse tick and backs off
    // up to a minute, so after a broker restart it can take from several
    // seconds to a minute before measurements flow again. A connect call of
    // ours is served at once and brings the connection back within about two
    // seconds of the broker's return; while connected the thread only looks.
    while (!stopRequested) {
        if (!isConnected()) {
            connect();
        } else {
            std::lock_guard lock(connectMutex);
            reportFinishedTry();
        }
        const auto wakeUp = std::chrono::steady_clock::now() + kConnectRetryInterval;
        while (!stopRequested && std::chrono::steady_clock::now() < wakeUp) {
            tokens.release(client.get());
            refused.reportIfDue();
            dropped.reportIfDue();
            std::this_thread::sleep_for(kStopCheckInterval);
        }
    }
}

void MqttClient::disconnect() {
    linkUp = false;
    if (!isConnected()) {
        return;
    }
    try {
        client->disconnect();
    } catch (const mqtt::exception& error) {
        spdlog::error("MQTT disconnect failed: {}", error.what());
    }
}

void MqttClient::publish(const std::string& topic, const std::string& payload, int qos, bool retained) {
    if (!isConnected()) {
        spdlog::error("Failed to send MQTT message. Not connected to broker.");
        return;
    }
    send(topic, payload, qos, retained);
}

void MqttClient::send(const std::string& topic, const std::string& payload, int qos, bool retained) {
    if (const auto older = outgoing.push({topic, payload, qos, retained}); older > 0) {
        dropped.count(older);  // reported once a second by the thread
    }
    drain();
}

void MqttClient::drain() {
    for (;;) {
        if (draining.exchange(true)) {
            return;  // the thread that drains sees what was added meanwhile
        }
        while (auto message = outgoing.take()) {
            hand(std::move(*message));
        }
        draining = false;
        // A delivery between the last take and the flag may have made room.
        if (!outgoing.ready()) {
            return;
        }
    }
}

void MqttClient::hand(MqttMessage message) {
    const std::size_t size = OutgoingQueue::sizeOf(message);
    try {
        auto sent = mqtt::make_message(message.topic, std::move(message.payload));
        sent->set_qos(message.qos);
        sent->set_retained(message.retained);
        // Two statements: the library's copy of `sent` (an argument this
        // function destroys) is let go before the token is filed.
        auto token = client->publish(sent, reinterpret_cast<void*>(static_cast<std::uintptr_t>(size)),
                                     deliveredListener);
        tokens.handedOut({std::move(sent), std::move(token)}, *client);
    } catch (const mqtt::exception& error) {
        outgoing.delivered(size);
        if (error.get_return_code() == MQTTASYNC_MAX_BUFFERED_MESSAGES) {
            refused.count();  // reported once a second by the thread
        } else {
            spdlog::error("MQTT message send failed: {}", error.what());
        }
    }
}

// On the library's thread.
void MqttClient::delivered(const mqtt::token& token) {
    outgoing.delivered(static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(token.get_user_context())));
    tokens.finished(token);
    if (!closing) {
        drain();
    }
}

void MqttClient::Tokens::handedOut(Handed handed, const mqtt::iasync_client& library) {
    if (!handed.token) {
        return;
    }
    bool manyFinished = false;
    {
        std::lock_guard lock(mutex);
        const mqtt::token* key = handed.token.get();
        if (finishedEarly.erase(key) > 0) {
            finishedTokens.push_back(std::move(handed));
        } else {
            outstanding.emplace(key, std::move(handed));
        }
        manyFinished = finishedTokens.size() >= kReleaseBatch;
    }
    // Otherwise the client's thread lets them go on its next round.
    if (manyFinished) {
        release(&library);
    }
}

void MqttClient::Tokens::finished(const mqtt::token& token) {
    std::lock_guard lock(mutex);
    const auto found = outstanding.find(&token);
    if (found == outstanding.end()) {
        // Publish has not returned it yet: handedOut files it as finished.
        finishedEarly.insert(&token);
        return;
    }
    // Moved, not let go: the library still holds the token on this thread.
    finishedTokens.push_back(std::move(found->second));
    outstanding.erase(found);
}

void MqttClient::Tokens::release(const mqtt::iasync_client* library) {
    std::vector<Handed> done;
    {
        std::lock_guard lock(mutex);
        // A use count of one: the library has dropped its own references, so
        // it has returned from everything it did with the token.
        const auto stillHeld = std::partition(finishedTokens.begin(), finishedTokens.end(),
                                              [](const Handed& h) { return h.token.use_count() > 1; });
        std::move(stillHeld, finishedTokens.end(), std::back_inserter(done));
        finishedTokens.erase(stillHeld, finishedTokens.end());
    }
    if (!done.empty() && library != nullptr) {
        // The library's last steps with a finished token (waking its waiters,
        // dropping it from its list) come after the listener, under the
        // client's own lock, and are ordered before our free only by its
        // reference counts, which a race detector does not see in a library
        // built without it. Taking that lock once, by a lookup of a packet id
        // no message has (they are 16 bits), orders the frees behind them.
        library->get_pending_delivery_token(kNoPacketId);
    }
    // Freed here, on our thread, after the locks that order them behind the
    // listener and the library.
}

std::size_t MqttClient::Tokens::held() const {
    std::lock_guard lock(mutex);
    return outstanding.size() + finishedTokens.size();
}

void MqttClient::publish(const MqttMessage& message) {
    publish(message.topic, message.payload, message.qos, message.retained);
}

void MqttClient::publishRetained(const MqttMessage& message) {
    // Kept first, sent second: a replay that runs meanwhile then either sends
    // this state itself or sees the change and sends it again after its pass.
    retainedTopics.remember(message);
    if (isConnected()) {
        publish(message);
    }
}

void MqttClient::onConnected() {
    linkUp = true;
    // The library owns its socket and offers no hook to reach it, so the
    // option goes on from outside, on every (re)connection: without it a
    // burst of small messages waits for the broker's delayed acknowledgement.
    if (netutil::setNoDelayOnConnectionsTo(brokerUrl) <= 0) {
        spdlog::warn("MqttClient - no connection to {} found to set TCP_NODELAY on", brokerUrl);
    }
    replayRetainedTopics();
}

void MqttClient::replayRetainedTopics() {
    ++replaysRunning;
    if (!closing) {
        // Runs on the library's thread: nothing may escape into it.
        guardHandler("replayRetainedTopics", [this] {
            retainedTopics.replay([this](const MqttMessage& message) {
                if (isConnected()) {
                    publish(message);
                }
            });
        });
    }
    --replaysRunning;
}

void MqttClient::onTransformedMeasurementEvent(const TransformedMeasurementEvent& event) {
    if (!linkUp) {
        return;
    }
    guardHandler("onTransformedMeasurementEvent", [&] {
        const auto message = makeMeasurementMessage(event.valid, event.masterName, event.port, event.timestamp,
                                                    event.data);
        send(message.topic, message.payload, message.qos, message.retained);
    });
}

void MqttClient::onConnectivityEvent(const ConnectivityEvent& event) {
    // Not gated on the connection: the state is kept for the next connection
    // even when it cannot be sent now.
    guardHandler("onConnectivityEvent", [&] {
        publishPortEvent(event.masterName, event.port, event.timestamp, event.vendorId, event.deviceId,
                         event.state);
    });
}

void MqttClient::onTransformedConditionEvent(const TransformedConditionEvent& event) {
    if (unitsAreEmpty(event.units)) {
        return;
    }
    guardHandler("onTransformedConditionEvent",
                 [&] { publishUnits(event.masterName, event.port, event.timestamp, event.units); });
}

void MqttClient::publishPortEvent(const std::string& masterName, std::int32_t port, std::int64_t timestamp,
                                  std::uint16_t vendorId, std::uint32_t deviceId, std::int32_t state) {
    publishRetained(makePortEventMessage(masterName, port, timestamp, vendorId, deviceId, state));
}

void MqttClient::publishMeasurement(bool valid, const std::string& masterName, std::int32_t port,
                                    std::int64_t timestamp, const nlohmann::json& data) {
    publish(makeMeasurementMessage(valid, masterName, port, timestamp, data));
}

void MqttClient::publishUnits(const std::string& masterName, std::int32_t port, std::int64_t timestamp,
                              const nlohmann::json& units) {
    publishRetained(makeUnitsMessage(masterName, port, timestamp, units));
}

}  // namespace veltra::qevo
