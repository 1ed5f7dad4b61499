#include "seriesfeed/tests/InfluxTestSupport.h"

#include "common/testing/MqttTestSupport.h"

#include <httplib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace influxtest {

namespace fs = std::filesystem;

std::string quoted(const std::string& identifier) {
    std::string out = "\"";
    for (const char c : identifier) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

namespace {

bool pingsOver(const std::string& socket) {
    httplib::Client client(socket);
    client.set_address_family(AF_UNIX);
    client.set_connection_timeout(1, 0);
    auto result = client.Get("/ping", {{"Host", "localhost"}});
    return result && result->status == 204;
}

}  // namespace

InfluxProcess::InfluxProcess()
    : http(mqtttest::freeLoopbackPort()), rpc(mqtttest::freeLoopbackPort()) {
    std::ifstream in(fs::path(LV_SOURCE_DIR) / "scripts" / "influxdb.conf");
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    config = std::regex_replace(config, std::regex("@DIR@"), dir.string());
    config = std::regex_replace(config, std::regex("@HTTP@"), std::to_string(http));
    config = std::regex_replace(config, std::regex("@RPC@"), std::to_string(rpc));
    std::ofstream(dir / "influxdb.conf") << config;
}

InfluxProcess::~InfluxProcess() {
    stop();
}

bool InfluxProcess::start() {
    if (process.running()) {
        return true;
    }
    if (!process.start("/usr/bin/influxd", {"run", "-config", (dir / "influxdb.conf").string()}, {},
                       (dir / "influxd.log").string())) {
        return false;
    }
    // A loaded machine may take a while to open the shards of an earlier run.
    return mqtttest::eventually([this] { return pingsOver(socketPath()); }, 30s);
}

void InfluxProcess::stop() {
    if (process.terminate(10s) == -1) {
        process.kill();
    }
}

nlohmann::json InfluxProcess::query(const std::string& statement, const std::string& database) const {
    httplib::Client client("127.0.0.1", http);
    client.set_read_timeout(30, 0);
    httplib::Params params{{"q", statement}};
    if (!database.empty()) {
        params.emplace("db", database);
    }
    auto result = client.Post("/query", params);
    if (!result || result->status != 200) {
        return nullptr;
    }
    return nlohmann::json::parse(result->body, nullptr, false);
}

void InfluxProcess::createDatabase(const std::string& name) const {
    query("CREATE DATABASE " + quoted(name));
}

long long InfluxProcess::countPoints(const std::string& database, const std::string& measurement,
                                     const std::string& field) const {
    const auto answer =
        query("SELECT count(" + quoted(field) + ") FROM " + quoted(measurement), database);
    try {
        const auto& series = answer.at("results").at(0);
        if (!series.contains("series")) {
            return 0;
        }
        return series.at("series").at(0).at("values").at(0).at(1).get<long long>();
    } catch (const std::exception&) {
        return -1;
    }
}

V2Stand::V2Stand(const InfluxProcess& influx)
    : socket((influx.directory() / "v2.sock").string()), port(mqtttest::freeLoopbackPort()) {
    const std::string program = std::string(LV_BINARY_DIR) + "/bin/influx-v2-sim";
    started = process.start(program,
                            {"--socket", socket, "--listen", "127.0.0.1:" + std::to_string(port), "--upstream-socket",
                             influx.socketPath()},
                            {}, (influx.directory() / "v2-sim.log").string()) &&
              mqtttest::eventually(
                  [this] {
                      httplib::Client client("127.0.0.1", port);
                      return fs::exists(socket) && client.Get("/ping");
                  },
                  10s);
}

V2Stand::~V2Stand() {
    if (process.terminate(5s) == -1) {
        process.kill();
    }
}

}  // namespace influxtest

namespace influxtest {

SeriesfeedProcess::SeriesfeedProcess(const std::filesystem::path& home, std::vector<std::string> args)
    : log(home / "seriesfeed.log") {
    std::filesystem::create_directories(home);
    process.start(std::string(LV_BINARY_DIR) + "/bin/seriesfeed", args,
                  {.inherit = false, .remove = {}, .set = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "NO_COLOR=1"}},
                  log.string());
}

SeriesfeedProcess::~SeriesfeedProcess() {
    process.kill();
}

std::string SeriesfeedProcess::logText() const {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t SeriesfeedProcess::count(const std::string& text) const {
    const std::string all = logText();
    std::size_t found = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) {
        ++found;
    }
    return found;
}

bool SeriesfeedProcess::waitForLog(const std::string& text, std::size_t occurrences,
                                   std::chrono::milliseconds timeout) const {
    return mqtttest::eventually([&] { return count(text) >= occurrences; }, timeout);
}

int SeriesfeedProcess::stop(int signal, std::chrono::milliseconds limit) {
    if (!process.running()) {
        return -1;
    }
    ::kill(process.pid(), signal);
    // A second signal during the shutdown is ignored by the program; terminate() only waits then.
    const int status = process.terminate(limit);
    process.kill();
    return status;
}

}  // namespace influxtest

namespace influxtest {

namespace {

std::string uniquePublisherId() {
    static std::atomic<int> counter{0};
    return "sf-test-pub-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Seconds and a fraction that make every serial a point of its own.
std::string timestampOf(long long serial) {
    char text[64];
    std::snprintf(text, sizeof text, "2030-01-01T00:00:%02lld.%09lldZ", serial / 1000000000 % 60,
                  serial % 1000000000);
    return text;
}

}  // namespace

TestPublisher::TestPublisher(const std::string& brokerUrl)
    : client(std::make_unique<mqtt::async_client>(brokerUrl, uniquePublisherId(), nullptr)) {
    mqtt::connect_options options;
    options.set_clean_session(true);
    options.set_automatic_reconnect(true);
    try {
        client->connect(options)->wait_for(5s);
    } catch (const mqtt::exception&) {
    }
}

TestPublisher::~TestPublisher() {
    try {
        if (client->is_connected()) client->disconnect()->wait_for(2s);
    } catch (const mqtt::exception&) {
    }
}

bool TestPublisher::publish(const std::string& device, long long serial) {
    const nlohmann::json payload = {
        {"timestamp", timestampOf(serial)},
        {"type", "dataFromDevice"},
        {"data", {{"isValid", true}, {"items", {{"Level", serial}, {"Full", serial % 2 == 0}}}}}};
    try {
        return client
            ->publish("veltra/qevo/testmaster/iolink/devices/" + device + "/data/fromdevice", payload.dump(), 1, false)
            ->wait_for(5s);
    } catch (const mqtt::exception&) {
        return false;
    }
}

}  // namespace influxtest
