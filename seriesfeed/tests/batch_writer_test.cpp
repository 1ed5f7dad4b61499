// The batching writer against a transport of the test's own: batch sizes, the
// flush interval, the order of batches, the back-off and the retry buffer, and
// that every point given up is counted.
#include "seriesfeed/BatchWriter.h"
#include "seriesfeed/MessageQueue.h"
#include "seriesfeed/Seriesfeed.h"
#include "seriesfeed/Reattempt.h"

#include "common/testing/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

using namespace seriesfeed::services;
using namespace std::chrono_literals;

namespace {

// Answers as told and records every body it was given.
class ScriptedTransport : public InfluxTransport {
public:
    PostResult post(const std::string& lines) override {
        std::this_thread::sleep_for(delay.load());
        std::lock_guard lock(mutex);
        bodies.push_back(lines);
        times.push_back(std::chrono::steady_clock::now());
        return answer;
    }
    bool ping() override {
        ++pings;
        return pingAnswer.load();
    }

    void answerWith(PostResult::Outcome outcome) {
        std::lock_guard lock(mutex);
        answer = {outcome, outcome == PostResult::Outcome::Written ? 204 : 503, "scripted"};
    }
    std::vector<std::string> posted() {
        std::lock_guard lock(mutex);
        return bodies;
    }
    std::vector<std::chrono::steady_clock::time_point> postTimes() {
        std::lock_guard lock(mutex);
        return times;
    }

    std::atomic<bool> pingAnswer{false};
    std::atomic<std::chrono::milliseconds> delay{0ms};
    std::atomic<int> pings{0};

private:
    std::mutex mutex;
    PostResult answer{PostResult::Outcome::Written, 204, ""};
    std::vector<std::string> bodies;
    std::vector<std::chrono::steady_clock::time_point> times;
};

std::vector<Measurement> points(int count, int first = 0) {
    std::vector<Measurement> out;
    for (int i = first; i < first + count; ++i) {
        out.push_back({TimePoint(std::chrono::nanoseconds(i)), "m", {{"origin", "s"}}, {{"v", double(i)}}});
    }
    return out;
}

std::size_t lineCount(const std::string& body) {
    return std::count(body.begin(), body.end(), '\n');
}

// The point numbers of a body, in order.
std::vector<long long> stamps(const std::string& body) {
    std::vector<long long> out;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        out.push_back(std::stoll(line.substr(line.rfind(' ') + 1)));
    }
    return out;
}

using veltra::testing::eventually;

BatchSettings quickRetries(std::size_t buffer = 50000) {
    BatchSettings settings;
    settings.flushInterval = 100ms;
    settings.retry.firstInterval = 40ms;
    settings.retry.maxInterval = 1000ms;
    settings.retry.maxTotal = 60s;
    settings.retry.maxBufferedPoints = buffer;
    return settings;
}

TEST(BatchWriter, ThreeHundredPointsLeaveAsTwoFullBatchesAndTheRestAtTheFlushInterval) {
    auto transport = std::make_shared<ScriptedTransport>();
    BatchWriter writer(transport);
    const auto start = std::chrono::steady_clock::now();
    writer.write(points(300));
    ASSERT_TRUE(eventually([&] { return transport->posted().size() == 3; }));
    const auto bodies = transport->posted();
    EXPECT_EQ(lineCount(bodies[0]), 128u);
    EXPECT_EQ(lineCount(bodies[1]), 128u);
    EXPECT_EQ(lineCount(bodies[2]), 44u);
    // The last one waited for the interval, not for more points.
    EXPECT_GE(transport->postTimes()[2] - start, 900ms);
    writer.close();
    EXPECT_EQ(writer.stats().written, 300u);
    EXPECT_EQ(writer.stats().requests, 3u);
}

TEST(BatchWriter, CloseWritesWhatIsStillBatched) {
    auto transport = std::make_shared<ScriptedTransport>();
    BatchSettings settings;
    settings.flushInterval = 1h;
    BatchWriter writer(transport, settings);
    writer.write(points(5));
    writer.close();
    ASSERT_EQ(transport->posted().size(), 1u);
    EXPECT_EQ(lineCount(transport->posted()[0]), 5u);
    EXPECT_EQ(writer.stats().written, 5u);
}

TEST(BatchWriter, FailedBatchesAreRetriedWithGrowingDelaysAndLeaveInOrder) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->answerWith(PostResult::Outcome::Retryable);
    BatchWriter writer(transport, quickRetries());
    writer.write(points(128));
    writer.write(points(128, 128));
    ASSERT_TRUE(eventually([&] { return transport->posted().size() >= 4; }));
    transport->answerWith(PostResult::Outcome::Written);
    ASSERT_TRUE(eventually([&] { return writer.stats().written == 256; }));
    const auto times = transport->postTimes();
    // Tries 1-4 of the first batch: 40, 80, 160 ms apart (at least).
    EXPECT_GE(times[1] - times[0], 40ms);
    EXPECT_GE(times[2] - times[1], 80ms);
    EXPECT_GE(times[3] - times[2], 160ms);
    std::vector<long long> order;
    const auto bodies = transport->posted();
    for (const auto& body : {bodies[bodies.size() - 2], bodies.back()}) {
        const auto s = stamps(body);
        order.insert(order.end(), s.begin(), s.end());
    }
    ASSERT_EQ(order.size(), 256u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(writer.stats().dropped, 0u);
}

TEST(BatchWriter, GivesUpAfterFiveRetriesAndCountsThePoints) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->answerWith(PostResult::Outcome::Retryable);
    auto settings = quickRetries();
    settings.retry.firstInterval = 10ms;
    BatchWriter writer(transport, settings);
    writer.write(points(128));
    ASSERT_TRUE(eventually([&] { return writer.stats().dropped == 128; }));
    EXPECT_EQ(transport->posted().size(), 6u);  // the first try and five retries
}

TEST(BatchWriter, GivesUpWhenTheRetryTimeIsSpent) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->answerWith(PostResult::Outcome::Retryable);
    auto settings = quickRetries();
    settings.retry.firstInterval = 100ms;
    settings.retry.maxTotal = 250ms;  // the first retry (at 100 ms) fits, the second (200 ms later) does not
    BatchWriter writer(transport, settings);
    writer.write(points(128));
    ASSERT_TRUE(eventually([&] { return writer.stats().dropped == 128; }));
    EXPECT_EQ(transport->posted().size(), 2u);
}

TEST(BatchWriter, FullRetryBufferDropsTheOldestBatchesAndCountsThem) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->answerWith(PostResult::Outcome::Retryable);
    auto settings = quickRetries(300);
    settings.retry.firstInterval = 300ms;
    BatchWriter writer(transport, settings);
    writer.write(points(128 * 4));  // 512 points: more than the buffer holds
    ASSERT_TRUE(eventually([&] { return writer.stats().dropped >= 256; }));
    transport->answerWith(PostResult::Outcome::Written);
    ASSERT_TRUE(eventually([&] { return writer.stats().written + writer.stats().dropped == 512; }));
    // The newest points survive.
    const auto last = stamps(transport->posted().back());
    EXPECT_EQ(last.back(), 511);
    EXPECT_EQ(writer.stats().dropped % 128, 0u);
}

TEST(BatchWriter, ASlowDatabaseSlowsTheWriterDownInsteadOfLosingPoints) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->delay = 20ms;
    BatchWriter writer(transport, quickRetries(256));
    for (int i = 0; i < 20; ++i) {
        writer.write(points(128, i * 128));  // far faster than 128 points per 20 ms
    }
    writer.close();
    EXPECT_EQ(writer.stats().written, 20u * 128);
    EXPECT_EQ(writer.stats().dropped, 0u);
}

TEST(BatchWriter, RefusedBatchIsDroppedAndCountedAtOnce) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->answerWith(PostResult::Outcome::Refused);
    BatchWriter writer(transport, quickRetries());
    writer.write(points(128));
    ASSERT_TRUE(eventually([&] { return writer.stats().dropped == 128; }));
    EXPECT_EQ(transport->posted().size(), 1u);
}

TEST(BatchWriter, CloseWithTheDatabaseDownTriesOnceAndDoesNotWait) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->answerWith(PostResult::Outcome::Retryable);
    BatchSettings settings;  // the real back-off: 5 s and more
    BatchWriter writer(transport, settings);
    writer.write(points(128 * 3 + 7));
    ASSERT_TRUE(eventually([&] { return !transport->posted().empty(); }));
    const auto start = std::chrono::steady_clock::now();
    writer.close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(writer.stats().dropped, 128u * 3 + 7);
}

TEST(BatchWriter, UnwritablePointsAreSkippedAndTheRestOfTheBatchGoes) {
    auto transport = std::make_shared<ScriptedTransport>();
    BatchWriter writer(transport);
    auto batch = points(3);
    batch[1].Name = "broken\nname";
    writer.write(batch);
    writer.close();
    ASSERT_EQ(transport->posted().size(), 1u);
    EXPECT_EQ(lineCount(transport->posted()[0]), 2u);
    EXPECT_EQ(writer.stats().skipped, 1u);
}

// Several senders at once, a queue that holds a few messages: every message reaches the
// receiver once, each sender's in its order, and what is held at the end is still handed out.
TEST(MessageQueue, EveryMessageArrivesOnceInEachSendersOrderAndTheRestIsLeftAtTheEnd) {
    MessageQueue queue;
    constexpr int kSenders = 4;
    constexpr int kEach = 3000;
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender) {
        senders.emplace_back([&queue, sender] {
            for (int i = 0; i < kEach; ++i) {
                // Every tenth one large: the byte bound is met too.
                EXPECT_TRUE(queue.put({std::to_string(sender), std::to_string(i) + std::string(i % 10 ? 0 : 100000, ' ')}));
            }
        });
    }
    std::stop_source stop;
    std::vector<int> next(kSenders, 0);
    int received = 0;
    bool ended = false;
    while (received < kSenders * kEach) {
        auto message = queue.takeFor(stop.get_token(), 5s, ended);
        ASSERT_TRUE(message) << received;
        const int sender = std::stoi(message->topic);
        EXPECT_EQ(std::stoi(message->payload), next[sender]++);
        ++received;
    }
    for (auto& sender : senders) sender.join();
    EXPECT_FALSE(queue.takeFor(stop.get_token(), 10ms, ended));
    EXPECT_FALSE(ended);

    for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.put({"t", std::to_string(i)}));
    stop.request_stop();
    EXPECT_FALSE(queue.takeFor(stop.get_token(), 5s, ended));
    EXPECT_TRUE(ended);
    for (int i = 0; i < 10; ++i) {
        auto left = queue.takeLeft();
        ASSERT_TRUE(left);
        EXPECT_EQ(left->payload, std::to_string(i));
    }
    EXPECT_FALSE(queue.takeLeft());
    queue.close();
    EXPECT_FALSE(queue.put({"t", "after"}));
}

TEST(StateUpdater, TracksThePingsAndKeepsTheLastValueWhenStopped) {
    auto transport = std::make_shared<ScriptedTransport>();
    Seriesfeed feed(transport, {"u:p", "db", "http://x", ""});
    EXPECT_FALSE(feed.IsConnected());
    feed.CreateStateUpdater(20ms);
    ASSERT_TRUE(eventually([&] { return transport->pings.load() >= 2; }));
    EXPECT_FALSE(feed.IsConnected());
    transport->pingAnswer = true;
    ASSERT_TRUE(eventually([&] { return feed.IsConnected(); }));
    feed.StopStateUpdater();
    const int pings = transport->pings.load();
    transport->pingAnswer = false;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(transport->pings.load(), pings);
    EXPECT_TRUE(feed.IsConnected());
}

TEST(Reattempt, CallsSleepsAndGivesUpAfterCount) {
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::string error = seriesfeed::utils::Reattempt(3, 30ms, [&] {
        ++calls;
        return std::string("nope");
    });
    EXPECT_EQ(error, "nope");
    EXPECT_EQ(calls, 3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);  // three sleeps

    calls = 0;
    EXPECT_EQ(seriesfeed::utils::Reattempt(5, 1ms, [&] { return ++calls == 2 ? std::string() : std::string("x"); }), "");
    EXPECT_EQ(calls, 2);
}

}  // namespace
