#pragma once

// The program's objects and their order of start: the root context and its
// signal task, the database writer (waiting until the database answers), then
// the MQTT client, then the receiver.

#include "seriesfeed/Config.h"
#include "seriesfeed/MessageMapper.h"
#include "seriesfeed/MessageQueue.h"
#include "seriesfeed/MqttReceiver.h"
#include "seriesfeed/Seriesfeed.h"
#include "services/skeleton/Process.h"

#include <memory>
#include <stop_token>

namespace seriesfeed::app {

class App {
public:
    App(const config::Config& config, skeleton::Context root);

    // Returns when the root context has ended, after the batched points are written.
    void Run();

    config::Config config;
    skeleton::Context rootContext;
    skeleton::SignalCanceller signals;
    // The parts below wait through a stop token; it follows the root context.
    std::stop_source stopSource;
    skeleton::BackgroundTasks tasks;
    services::MessageQueue queue;
    std::unique_ptr<services::Seriesfeed> writer;
    services::MessageMapper mapper;
    std::unique_ptr<services::MqttSubscriber> mqtt;
};

// Never fails; returns early when the root context ends during the waits.
std::unique_ptr<App> InitApp(const config::Config& config);

}  // namespace seriesfeed::app
