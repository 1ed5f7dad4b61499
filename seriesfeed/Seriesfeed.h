#pragma once

// The output side of the program: owns the database client, writes each
// measurement as one point through the batching writer, and while the program
// starts watches whether the database answers its pings.

#include "seriesfeed/BatchWriter.h"
#include "seriesfeed/InfluxTransport.h"
#include "seriesfeed/Measurement.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace seriesfeed::services {

struct InfluxSettings {
    std::string Admin;  // "user:password", the token
    std::string Dbname;
    std::string URL;
    std::string SocketPath;
};

class Seriesfeed {
public:
    // With `injected` null the client is built from the settings (libcurl);
    // otherwise the given one is used as it is.
    Seriesfeed(std::shared_ptr<InfluxTransport> injected, const InfluxSettings& settings, BatchSettings batching = {});
    ~Seriesfeed();
    Seriesfeed(const Seriesfeed&) = delete;
    Seriesfeed& operator=(const Seriesfeed&) = delete;

    void Write(const std::vector<Measurement>& points);
    void CreateStateUpdater(std::chrono::milliseconds interval);
    void StopStateUpdater();
    bool IsConnected() const { return influxConnected.load() == 1; }
    // Writes what is still batched, waits for it and forgets the client.
    void CloseConnecion();

    // Warns of the points skipped since the last warning, when a second has passed.
    void ReportDrops();

    // What the writer did so far (zeros once closed and forgotten).
    WriterStats stats() const;

private:
    void stateTask(std::chrono::milliseconds interval);

    InfluxSettings config;
    std::shared_ptr<InfluxTransport> influxClient;
    std::unique_ptr<BatchWriter> api;
    mutable std::mutex closeMutex;
    WriterStats finalStats;

    std::atomic<int> influxConnected{0};
    std::mutex stateMutex;
    std::condition_variable stateWake;
    bool stateStop = false;
    std::thread influxPingTicker;
};

std::unique_ptr<Seriesfeed> NewSeriesfeed(std::shared_ptr<InfluxTransport> client, const std::string& admin,
                                          const std::string& dbname, const std::string& url,
                                          const std::string& socketPath);

}  // namespace seriesfeed::services
