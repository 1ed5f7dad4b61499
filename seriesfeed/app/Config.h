#pragma once

// The settings of seriesfeed, built once at start and read-only afterwards.

#include <cstdint>
#include <string>

namespace seriesfeed::config {

struct LoggingConfig {
    std::int8_t Level = 1;
};

struct MqttConfig {
    std::string Broker = "tcp://127.0.0.1:2883";
    std::string Clientid = "qevo-seriesfeed";
};

struct InfluxConfig {
    std::string URL = "http://127.0.0.1:8086";
    std::string SocketPath = "/var/run/influxdb.sock";
    std::string Dbname = "dummydb";
    // The administrator of the device image's database; a setting, so an image with another password says so.
    std::string Admin = "admin:Gw7#kQ2v!Lm9xR4t";
};

struct Config {
    LoggingConfig Logging;
    MqttConfig Mqtt;
    InfluxConfig Influx;
};

}  // namespace seriesfeed::config
