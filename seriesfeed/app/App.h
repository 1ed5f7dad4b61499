#pragma once

// The program's objects and their order of start: the database writer first
// (waiting until the database answers), then the MQTT client, then the receiver.

#include "seriesfeed/app/Config.h"
#include "seriesfeed/services/MessageMapper.h"
#include "seriesfeed/services/MessageQueue.h"
#include "seriesfeed/services/MqttReceiver.h"
#include "seriesfeed/services/Seriesfeed.h"

#include <memory>
#include <stop_token>

namespace seriesfeed::app {

struct StartupTimings {
    std::chrono::milliseconds pingInterval{2000};
    std::chrono::milliseconds attemptDelay{2050};
    std::chrono::milliseconds brokerRetry{30000};
};

class App {
public:
    // Returns when the root context has ended, after the batched points are written.
    void Run();

    config::Config config;
    services::MessageQueue queue;
    std::unique_ptr<services::Seriesfeed> writer;
    std::stop_token root;
    services::MessageMapper mapper;
    std::unique_ptr<services::MqttSubscriber> mqtt;
};

// Never fails; returns early (with the context ended) when `root` is stopped during the waits.
std::unique_ptr<App> InitApp(const config::Config& config, std::stop_token root, StartupTimings timings = {});

}  // namespace seriesfeed::app
