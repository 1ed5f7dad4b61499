#pragma once

// Test support: a real InfluxDB 1.x (influxd with the repository's config)
// under a temporary directory on free loopback ports, the version-2
// stand-in in front of it, and queries that read back what landed.

#include "common/testing/SpawnedProcess.h"
#include "common/testing/TempDir.h"

#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

namespace influxtest {

using namespace std::chrono_literals;

class InfluxProcess {
public:
    InfluxProcess();
    ~InfluxProcess();
    InfluxProcess(const InfluxProcess&) = delete;
    InfluxProcess& operator=(const InfluxProcess&) = delete;

    // Starts influxd (keeping the data of an earlier run) and waits until it answers.
    bool start();
    void stop();
    bool running() const { return process.running(); }

    int httpPort() const { return http; }
    std::string socketPath() const { return (dir / "influxdb.sock").string(); }
    const std::filesystem::path& directory() const { return dir.path(); }

    // Runs an InfluxQL statement over the 1.x /query endpoint; the decoded answer.
    nlohmann::json query(const std::string& statement, const std::string& database = "") const;
    void createDatabase(const std::string& name) const;
    // count(*) of every field of `measurement`: the number of points written, or -1 when the query fails.
    long long countPoints(const std::string& database, const std::string& measurement, const std::string& field) const;

private:
    veltra::testing::TempDir dir{"sf-influxdb"};
    int http = 0;
    int rpc = 0;
    proctest::SpawnedProcess process;
};

// influx-v2-sim in front of an InfluxProcess, on a Unix socket and a TCP port of its own.
class V2Stand {
public:
    explicit V2Stand(const InfluxProcess& influx);
    ~V2Stand();
    V2Stand(const V2Stand&) = delete;
    V2Stand& operator=(const V2Stand&) = delete;

    bool ready() const { return started; }
    std::string socketPath() const { return socket; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

private:
    std::string socket;
    int port = 0;
    bool started = false;
    proctest::SpawnedProcess process;
};

// An InfluxQL identifier in double quotes.
std::string quoted(const std::string& identifier);
using veltra::testing::TempDir;

}  // namespace influxtest

namespace influxtest {

// Publishes test measurements on veltra/qevo/testmaster/iolink/devices/<device>/data/fromdevice:
// one numeric and one boolean item each, with a timestamp of its own per serial, at QoS 1 so that
// every message the broker took can be counted in the database.
class TestPublisher {
public:
    explicit TestPublisher(const std::string& brokerUrl);
    ~TestPublisher();
    // True when the broker took it.
    bool publish(const std::string& device, long long serial);

private:
    std::unique_ptr<mqtt::async_client> client;
};

// build/bin/seriesfeed with a HOME of its own and its output in a log file.
class SeriesfeedProcess {
public:
    SeriesfeedProcess(const std::filesystem::path& home, std::vector<std::string> args);
    ~SeriesfeedProcess();
    SeriesfeedProcess(const SeriesfeedProcess&) = delete;
    SeriesfeedProcess& operator=(const SeriesfeedProcess&) = delete;

    bool running() const { return process.running(); }
    std::string logText() const;
    std::size_t count(const std::string& text) const;
    bool waitForLog(const std::string& text, std::size_t occurrences, std::chrono::milliseconds timeout) const;
    // Sends `signal`, waits up to `limit`; the exit status, or -1 (killed then).
    int stop(int signal, std::chrono::milliseconds limit = 30s);

private:
    std::filesystem::path log;
    proctest::SpawnedProcess process;
};

}  // namespace influxtest
