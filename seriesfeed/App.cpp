#include "seriesfeed/App.h"

#include "seriesfeed/Log.h"
#include "seriesfeed/Reattempt.h"

#include <limits>

namespace seriesfeed::app {

namespace {

constexpr auto kPingInterval = std::chrono::seconds(2);
constexpr auto kAttemptDelay = std::chrono::milliseconds(2050);
constexpr auto kFirstConnectRetry = std::chrono::seconds(30);

}  // namespace

App::App(const config::Config& given, skeleton::Context root)
    : config(given), rootContext(root), signals(root), tasks(root) {
    tasks.start([this](const skeleton::Context& context) {
        context.wait();
        stopSource.request_stop();
    });
}

std::unique_ptr<App> InitApp(const config::Config& config) {
    auto app = std::make_unique<App>(config, skeleton::Context());
    const std::stop_token stop = app->stopSource.get_token();
    app->writer = services::NewSeriesfeed(nullptr, config.Influx.Admin, config.Influx.Dbname, config.Influx.URL,
                                          config.Influx.SocketPath);
    app->writer->CreateStateUpdater(kPingInterval);
    const std::string error =
        utils::Reattempt(std::numeric_limits<std::uint32_t>::max(), kAttemptDelay, [&]() -> std::string {
            log::info("attempt to reach influx service");
            if (stop.stop_requested() || app->writer->IsConnected()) {
                return {};
            }
            return "influx not connected";
        });
    if (!error.empty()) {
        log::with({log::err(error)}).error("Cannot reach influx service. giving up!");
    }
    app->writer->StopStateUpdater();
    app->mqtt = services::CreateMqttClient(stop, {config.Mqtt.Broker, config.Mqtt.Clientid}, app->queue, {},
                                           kFirstConnectRetry);
    return app;
}

void App::Run() {
    log::info("Started MQTT receiver");
    services::ReceiveMqttMessage(stopSource.get_token(), queue, *writer, mapper);
    log::info("MQTT receiver returned");
    log::info("server exited properly");
}

}  // namespace seriesfeed::app
