// seriesfeed: writes the gateway's MQTT measurements into the time-series database.

#include "seriesfeed/App.h"
#include "seriesfeed/Config.h"
#include "services/skeleton/Log.h"
#include "services/skeleton/Process.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    skeleton::logBanner("seriesfeed", argc, argv);
    const auto config = seriesfeed::config::NewConfig(argc, argv);
    if (const std::string problem = seriesfeed::config::problemOf(config); !problem.empty()) {
        std::fprintf(stderr, "seriesfeed: %s\n", problem.c_str());
        return 1;
    }
    skeleton::log::setLevel(config.Logging.Level);
    config.DefaultFile.write();  // the values are usable: keep them for the next start
    auto app = seriesfeed::app::InitApp(config);
    app->Run();
    return 0;
}
