/*
 * Passes points to the batching writer and, on a thread of its own, pings the database at
 * intervals to keep the flag behind IsConnected. closeMutex guards api, so writing, reporting,
 * reading the counts and closing exclude each other; stateMutex guards only the stop flag of the
 * ping thread. After closing, api is null and writes are refused, while the last counts live on in
 * finalStats.
 */
#include "seriesfeed/Seriesfeed.h"

#include "seriesfeed/CurlTransport.h"
#include "seriesfeed/Log.h"
#include "seriesfeed/Url.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace seriesfeed::services {

Seriesfeed::Seriesfeed(std::shared_ptr<InfluxTransport> injected, const InfluxSettings& settings,
                       BatchSettings batching)
    : config(settings) {
    if (injected) {
        influxClient = std::move(injected);
        log::info("NewSeriesfeed() - using injected influx-client");
    } else {
        influxClient = std::make_shared<CurlTransport>(
            InfluxEndpoint{config.URL, config.SocketPath, config.Admin, config.Dbname});
        log::info("NewSeriesfeed() - created new influx-client with dbUrl: {} and admin authToken",
                  utils::withoutPassword(config.URL));
    }
    api = std::make_unique<BatchWriter>(influxClient, batching);
}

Seriesfeed::~Seriesfeed() {
    StopStateUpdater();
    CloseConnecion();
}

void Seriesfeed::Write(const std::vector<Measurement>& points) {
    std::lock_guard lock(closeMutex);
    if (!api) {
        log::error("{} points dropped: the database client is closed", points.size());
        return;
    }
    if (log::enabled(log::Level::Debug)) {
        for (const Measurement& point : points) {
            log::debug("meas: {{Ts:{} Name:{} Fields:{}}}", point.Ts.time_since_epoch().count(), point.Name,
                       point.Fields.size());
        }
    }
    api->write(points);
}

void Seriesfeed::CreateStateUpdater(std::chrono::milliseconds interval) {
    // The old thread is joined first: assigning to a joinable std::thread ends the program, and
    // clearing the flag too early could make the old thread miss its stop.
    StopStateUpdater();
    {
        std::lock_guard lock(stateMutex);
        stateStop = false;
    }
    influxPingTicker = std::thread([this, interval] { stateTask(interval); });
}

void Seriesfeed::stateTask(std::chrono::milliseconds interval) {
    auto tick = std::chrono::steady_clock::now();
    std::unique_lock lock(stateMutex);
    while (true) {
        // Counted from the planned time, not from now, so pings do not drift: with an interval of
        // 1000 ms and a ping of 200 ms they still start at 1000, 2000 and 3000 ms.
        tick += interval;
        if (stateWake.wait_until(lock, tick, [this] { return stateStop; })) {
            return;
        }
        // The lock is not held during the ping, so a stop can be set meanwhile; the join still
        // waits for the ping to end.
        lock.unlock();
        const bool answered = influxClient->ping();
        if (!answered) {
            log::debug("Pinging influx failed! at tick {}", std::chrono::system_clock::now());
        }
        influxConnected.store(answered ? 1 : 0);
        lock.lock();
    }
}

void Seriesfeed::StopStateUpdater() {
    {
        std::lock_guard lock(stateMutex);
        stateStop = true;
    }
    stateWake.notify_all();
    if (influxPingTicker.joinable()) {
        influxPingTicker.join();
    }
}

void Seriesfeed::CloseConnecion() {
    std::lock_guard lock(closeMutex);
    if (api) {
        // The counts are read after close() so that the final flush can show in them. The null api
        // then makes a second close, such as the destructor's, do nothing.
        api->close();
        finalStats = api->stats();
        api.reset();
    }
}

void Seriesfeed::ReportDrops() {
    std::lock_guard lock(closeMutex);
    if (api) {
        api->reportDrops();
    }
}

WriterStats Seriesfeed::stats() const {
    std::lock_guard lock(closeMutex);
    return api ? api->stats() : finalStats;
}

std::unique_ptr<Seriesfeed> NewSeriesfeed(std::shared_ptr<InfluxTransport> client, const std::string& admin,
                                          const std::string& dbname, const std::string& url,
                                          const std::string& socketPath) {
    return std::make_unique<Seriesfeed>(std::move(client), InfluxSettings{admin, dbname, url, socketPath});
}

}  // namespace seriesfeed::services
