// seriesfeed: writes the gateway's MQTT measurements into the time-series database.

#include "seriesfeed/app/App.h"
#include "seriesfeed/services/Log.h"

#include <signal.h>

#include <cstring>
#include <stop_token>
#include <string>
#include <thread>

namespace {

// Stop-gap until the service frame's loader is wired in: the long flags only.
seriesfeed::config::Config commandLine(int argc, char** argv) {
    seriesfeed::config::Config config;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        }
        if (arg == "--log-level" || arg == "-l") config.Logging.Level = static_cast<std::int8_t>(std::stoi(value));
        else if (arg == "--mqtt-broker") config.Mqtt.Broker = value;
        else if (arg == "--mqtt-clientid") config.Mqtt.Clientid = value;
        else if (arg == "--influx-url") config.Influx.URL = value;
        else if (arg == "--influx-socketPath") config.Influx.SocketPath = value;
        else if (arg == "--influx-dbname") config.Influx.Dbname = value;
        else if (arg == "--influx-admin") config.Influx.Admin = value;
    }
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    seriesfeed::log::info("seriesfeed starting...");
    const auto config = commandLine(argc, argv);
    seriesfeed::log::set_level(config.Logging.Level <= 0 ? spdlog::level::debug : spdlog::level::info);

    std::stop_source root;
    std::thread signalTask([&root, signals] {
        int received = 0;
        sigwait(&signals, &received);
        root.request_stop();
    });
    signalTask.detach();

    auto app = seriesfeed::app::InitApp(config, root.get_token());
    app->Run();
    return 0;
}
