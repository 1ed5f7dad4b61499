#pragma once

// Batches points in line protocol and writes them on a task of its own: a
// batch leaves when it holds `batchSize` points or `flushInterval` after its
// first point. A batch the database did not take is kept and tried again with
// an exponential back-off; batches leave in the order they were made. Every
// point that is given up is counted in a log line, once per batch.
//
// At most `maxBufferedPoints` wait. While the database fails, the oldest
// batches make room for new ones; while it answers but is slower than the
// points come, `write` waits for room instead, so a busy database slows the
// reception down rather than losing points.

#include "common/text/DropReport.h"
#include "seriesfeed/InfluxTransport.h"
#include "seriesfeed/LineProtocol.h"
#include "seriesfeed/Measurement.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace seriesfeed::services {

struct RetryPolicy {
    int maxRetries = 5;
    std::chrono::milliseconds firstInterval{5000};
    unsigned base = 2;
    std::chrono::milliseconds maxInterval{125000};
    std::chrono::milliseconds maxTotal{180000};  // from the batch's making to its last try
    std::size_t maxBufferedPoints = 50000;       // all batches not yet written
};

struct BatchSettings {
    std::size_t batchSize = 128;
    std::chrono::milliseconds flushInterval{1000};
    RetryPolicy retry;
};

struct WriterStats {
    std::uint64_t written = 0;   // points the database took
    std::uint64_t dropped = 0;   // points given up after the database did not take them
    std::uint64_t skipped = 0;   // points that could not be written as a line
    std::uint64_t requests = 0;  // posts made, answered or not
};

class BatchWriter {
public:
    explicit BatchWriter(std::shared_ptr<InfluxTransport> transport, BatchSettings settings = {});
    ~BatchWriter();
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    // Queues one line per point; never waits for the network.
    void write(const std::vector<Measurement>& points);
    // Writes what is batched and waits for it; a batch that still fails then is
    // given up (logged). Later writes are refused. Safe to call twice.
    void close();

    WriterStats stats() const;

    // Warns of the points skipped and the fields left out since the last warning, at most
    // once a second unless `evenIfEarly`; `write` does it too, the receiver when idle.
    void reportDrops(bool evenIfEarly = false);

private:
    using Clock = std::chrono::steady_clock;
    struct Batch {
        std::string body;
        std::size_t points = 0;
        int retries = 0;
        Clock::time_point made;
        Clock::time_point nextTry;
    };

    void run();
    void sealCurrent(Clock::time_point now);
    void drop(const Batch& batch, const std::string& reason);
    // What to do with a batch that failed with a retryable error; true: keep it.
    bool scheduleRetry(Batch& batch, Clock::time_point now, const std::string& error);

    std::shared_ptr<InfluxTransport> transport;
    const BatchSettings settings;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable room;
    bool failing = false;  // the last try did not reach the database
    std::string current;
    std::size_t currentPoints = 0;
    Clock::time_point currentDeadline;
    std::deque<Batch> pending;
    std::size_t pendingPoints = 0;
    bool closing = false;
    WriterStats counters;
    // Of each kind of point the database would refuse, one warning a second at most.
    veltra::text::DropReport& skippedPoints(LineProblem problem);
    veltra::text::DropReport skippedNames{"points skipped, a name cannot be written as a line"};
    veltra::text::DropReport skippedTimes{"points skipped, their time is outside the database's range"};
    veltra::text::DropReport skippedKeys{"points skipped, the database refuses their key"};
    veltra::text::DropReport skippedValues{"points skipped, none of their fields can be written"};
    veltra::text::DropReport partialPoints{"points written without some of their fields"};
    std::thread sender;
};

}  // namespace seriesfeed::services
