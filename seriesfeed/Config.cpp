#include "seriesfeed/Config.h"

#include "common/text/QuotedText.h"
#include "seriesfeed/Url.h"
#include "services/skeleton/Config.h"

#include <algorithm>
#include <iterator>

namespace seriesfeed::config {

namespace {

// Settings of the device image: its broker and database on the loopback interface, and the
// administrator the image gives its database (a setting, so an image with another password says so).
constexpr const char* kDefaultBroker = "tcp://127.0.0.1:2883";
constexpr const char* kDefaultInfluxUrl = "http://127.0.0.1:8086";
constexpr const char* kDefaultAdmin = "admin:Gw7#kQ2v!Lm9xR4t";

}  // namespace

Config NewConfig(int argc, char** argv) {
    Config config;
    skeleton::ConfigLoader loader("seriesfeed");
    loader.bind(config.Logging.Level, "logging.level", 1, {"log-level", 'l', "log level"});
    loader.bind(config.Mqtt.Broker, "mqtt.broker", kDefaultBroker, {"mqtt-broker", 0, "MQTT-broker url"});
    loader.bind(config.Mqtt.Clientid, "mqtt.clientid", "qevo-seriesfeed",
                {"mqtt-clientid", 0, "MQTT clientId used when connecting to broker"});
    loader.bind(config.Influx.URL, "influx.url", kDefaultInfluxUrl, {"influx-url", 0, "Influx database connection url"});
    loader.bind(config.Influx.SocketPath, "influx.socketPath", "/var/run/influxdb.sock",
                {"influx-socketPath", 0, "influxdb unix domain socket"});
    loader.bind(config.Influx.Dbname, "influx.dbname", "dummydb", {"influx-dbname", 0, "Influx database name"});
    loader.bind(config.Influx.Admin, "influx.admin", kDefaultAdmin, {"influx-admin", 0, "Influx database admin user", true});
    loader.load(argc, argv);
    config.DefaultFile = loader.defaultFile();
    return config;
}

namespace {

// Why `url` names no broker the MQTT client can reach, or empty: it needs a scheme the client
// knows and a host ("garbage" would be taken, and the client would try it for ever).
std::string brokerProblem(const std::string& url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        return "not a broker URL such as tcp://127.0.0.1:2883";
    }
    const std::string scheme = url.substr(0, schemeEnd);
    static const char* const kSchemes[] = {"tcp", "mqtt", "ssl", "mqtts", "ws", "wss"};
    if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
        return "the scheme \"" + scheme + "\" is none of tcp, mqtt, ssl, mqtts, ws and wss";
    }
    std::string host = url.substr(schemeEnd + 3);
    host = host.substr(0, host.find('/'));
    host = host.substr(host.rfind('@') == std::string::npos ? 0 : host.rfind('@') + 1);
    if (host.empty() || host.front() == ':') {
        return "no host";
    }
    return {};
}

}  // namespace

std::string problemOf(const Config& config) {
    if (const std::string problem = brokerProblem(config.Mqtt.Broker); !problem.empty()) {
        return "--mqtt-broker " + veltra::text::quoted(utils::withoutPassword(config.Mqtt.Broker)) + ": " + problem;
    }
    const std::pair<const char*, const std::string*> urls[] = {{"--mqtt-broker", &config.Mqtt.Broker},
                                                               {"--influx-url", &config.Influx.URL}};
    for (const auto& [flag, url] : urls) {
        if (const std::string problem = utils::portProblem(*url); !problem.empty()) {
            return std::string(flag) + " " + veltra::text::quoted(utils::withoutPassword(*url)) + ": " + problem;
        }
    }
    return {};
}

}  // namespace seriesfeed::config
