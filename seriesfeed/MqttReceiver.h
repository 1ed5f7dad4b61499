#pragma once

// MQTT reception: a client subscribed to everything under "veltra/#" (the
// subscription made again on every connect, since a clean session loses it),
// and the receiver loop that maps each message to points and writes them.

#include "seriesfeed/MessageMapper.h"
#include "seriesfeed/MessageQueue.h"
#include "seriesfeed/Seriesfeed.h"

#include <mqtt/async_client.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace seriesfeed::services {

inline constexpr const char* kSubscription = "veltra/#";

struct MqttSettings {
    std::string Broker;
    std::string Clientid;
};

using MqttClientFactory =
    std::function<std::shared_ptr<mqtt::async_client>(const std::string& broker, const std::string& clientId)>;

class MqttSubscriber;

// Creates and connects the client; returns once connected or once `stop` is
// requested. The first connect is retried every `firstConnectRetry`.
std::unique_ptr<MqttSubscriber> CreateMqttClient(std::stop_token stop, const MqttSettings& settings,
                                                 MessageQueue& queue, MqttClientFactory factory = {},
                                                 std::chrono::milliseconds firstConnectRetry = std::chrono::seconds(30));

// Receives and writes until `stop` is requested; then closes the database
// client, which writes what is still batched.
void ReceiveMqttMessage(std::stop_token stop, MessageQueue& queue, Seriesfeed& writer, MessageMapper& mapper);

class MqttSubscriber : public mqtt::callback {
public:
    MqttSubscriber(std::shared_ptr<mqtt::async_client> client, MessageQueue& queue);
    ~MqttSubscriber() override;
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    bool connect(std::stop_token stop, std::chrono::milliseconds retryInterval);
    bool isConnected() const { return client->is_connected(); }

private:
    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(mqtt::const_message_ptr message) override;

    std::shared_ptr<mqtt::async_client> client;
    MessageQueue& queue;
    mqtt::connect_options options;
};

}  // namespace seriesfeed::services
