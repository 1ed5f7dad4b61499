#include "seriesfeed/app/App.h"

#include "seriesfeed/services/Log.h"
#include "seriesfeed/utils/Reattempt.h"

#include <limits>

namespace seriesfeed::app {

std::unique_ptr<App> InitApp(const config::Config& config, std::stop_token root, StartupTimings timings) {
    auto app = std::make_unique<App>();
    app->config = config;
    app->root = root;
    app->writer = services::NewSeriesfeed(nullptr, config.Influx.Admin, config.Influx.Dbname, config.Influx.URL,
                                          config.Influx.SocketPath);
    app->writer->CreateStateUpdater(timings.pingInterval);
    const std::string error =
        utils::Reattempt(std::numeric_limits<std::uint32_t>::max(), timings.attemptDelay, [&]() -> std::string {
            log::info("attempt to reach influx service");
            if (root.stop_requested() || app->writer->IsConnected()) {
                return {};
            }
            return "influx not connected";
        });
    if (!error.empty()) {
        log::error("Cannot reach influx service. giving up! error={}", error);
    }
    app->writer->StopStateUpdater();
    app->mqtt = services::CreateMqttClient(root, {config.Mqtt.Broker, config.Mqtt.Clientid}, app->queue, {},
                                           timings.brokerRetry);
    return app;
}

void App::Run() {
    log::info("Started MQTT receiver");
    services::ReceiveMqttMessage(root, queue, *writer, mapper);
    log::info("MQTT receiver returned");
    log::info("server exited properly");
}

}  // namespace seriesfeed::app
