// seriesfeed: writes the gateway's MQTT measurements into the time-series database.

#include "seriesfeed/App.h"
#include "seriesfeed/Config.h"
#include "services/skeleton/Log.h"
#include "services/skeleton/Process.h"

int main(int argc, char** argv) {
    skeleton::logBanner("seriesfeed", "v2.1.1");
    const auto config = seriesfeed::config::NewConfig(argc, argv);
    skeleton::log::setLevel(config.Logging.Level);
    auto app = seriesfeed::app::InitApp(config);
    app->Run();
    return 0;
}
