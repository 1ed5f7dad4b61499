// Throughput and latency of the measurement road from event to subscriber:
// data selector, scripting engine (with and without a script) and MQTT client
// on a real broker, each fed by a synthetic source at increasing rates, beside
// a plain Paho publisher that sends the same payloads to the same broker (the
// ceiling the client library and broker allow).
//
//   bench_mqtt_pipeline [--broker URL] [--rates r1,r2,...] [--seconds S] [--ports N]
//                       [--engine-queue N] [--selector-queue N] [--client-queue N]
//
// The three queue bounds default to the program's own; the flags are there to
// size them from measurements.
//
// Latency is the event's own time stamp (carried in every payload) against
// the system clock when the subscriber gets the message; both ends run on
// this machine, the subscriber in a process of its own.
#include "linkvane/pipeline/DataSelector.h"
#include "linkvane/pipeline/ScriptingEngine.h"
#include "linkvane/pipeline/mqtt/MqttClient.h"

#include <mqtt/async_client.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using namespace veltra::qevo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string broker = "tcp://127.0.0.1:2883";
    std::vector<int> rates = {1000, 2000, 5000, 10000, 15000, 20000, 25000, 30000};
    double seconds = 3.0;
    int ports = 4;
    // The scripting engine's queue bound; 0 keeps the engine's own default.
    std::size_t engineQueue = 0;
    std::size_t selectorQueue = DataSelector::kDefaultMaxQueuedMeasurements;
    int clientQueue = kMaxQueuedMessages;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    if (const char* url = std::getenv("LV_MQTT_BROKER"); url != nullptr && *url != '\0') {
        options.broker = url;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--broker") {
            options.broker = value;
        } else if (flag == "--seconds") {
            options.seconds = std::stod(value);
        } else if (flag == "--engine-queue") {
            options.engineQueue = static_cast<std::size_t>(std::stoul(value));
        } else if (flag == "--selector-queue") {
            options.selectorQueue = static_cast<std::size_t>(std::stoul(value));
        } else if (flag == "--client-queue") {
            options.clientQueue = std::stoi(value);
        } else if (flag == "--ports") {
            options.ports = std::max(1, std::stoi(value));
        } else if (flag == "--rates") {
            options.rates.clear();
            std::size_t start = 0;
            while (start < value.size()) {
                const auto end = value.find(',', start);
                options.rates.push_back(std::stoi(value.substr(start, end - start)));
                start = end == std::string::npos ? value.size() : end + 1;
            }
        }
    }
    return options;
}

// Counts what the components log as errors (refused or failed publishes)
// without printing each line, and keeps the warnings of the bounded queues.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::atomic<long> errors{0};
    // The latest error text; the sink's own lock guards it.
    std::string lastError() {
        std::lock_guard lock(mutex_);
        return last;
    }
    // The drop warnings logged since the last call.
    std::vector<std::string> takeDropWarnings() {
        std::lock_guard lock(mutex_);
        return std::exchange(dropWarnings, {});
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        const std::string_view text(message.payload.data(), message.payload.size());
        if (message.level >= spdlog::level::err) {
            ++errors;
            last.assign(text);
        } else if (message.level == spdlog::level::warn && text.find("dropped") != std::string_view::npos) {
            dropWarnings.emplace_back(text);
        }
    }
    void flush_() override {}

private:
    std::string last;
    std::vector<std::string> dropWarnings;
};

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" after "timestamp":" in a payload, as nanoseconds since the epoch.
std::int64_t payloadTimestamp(const std::string& payload) {
    static const std::string key = "\"timestamp\":\"";
    const auto at = payload.find(key);
    if (at == std::string::npos || payload.size() < at + key.size() + 30) {
        return 0;
    }
    const char* s = payload.c_str() + at + key.size();
    std::tm utc{};
    int fraction = 0;
    if (std::sscanf(s, "%4d-%2d-%2dT%2d:%2d:%2d.%9d", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                    &utc.tm_min, &utc.tm_sec, &fraction) != 7) {
        return 0;
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&utc)) * 1'000'000'000 + fraction;
}

// What the subscriber process reports per message: its latency (or
// kNoStamp) and the length of the topic that follows. A record with an empty
// topic says the subscription stands.
struct ArrivalRecord {
    std::int64_t latencyNs = 0;
    std::uint32_t topicLength = 0;
};
constexpr std::int64_t kNoStamp = INT64_MIN;

// The subscriber's client, in a process of its own: the library keeps one lock
// and one pair of network threads for all clients of a process, so a
// subscriber beside the clients under test would compete with them for both
// and slow them down in a way no real subscriber does.
class SubscriberClient : public virtual mqtt::callback {
public:
    SubscriberClient(const std::string& url, int out)
        : client(url, "lv-bench-sub-" + std::to_string(::getpid()), nullptr), out(out) {
        client.set_callback(*this);
        mqtt::connect_options options;
        options.set_clean_session(true);
        client.connect(options)->wait();
        client.subscribe("veltra/qevo/+/iolink/devices/+/data/fromdevice", 0)->wait();
        report(0, "");
    }
    ~SubscriberClient() override {
        try {
            client.disconnect()->wait_for(2s);
        } catch (const mqtt::exception&) {
        }
    }

    void message_arrived(mqtt::const_message_ptr message) override {
        const auto now = nowNanoseconds();
        const auto stamp = payloadTimestamp(message->to_string());
        report(stamp != 0 ? now - stamp : kNoStamp, message->get_topic());
    }

private:
    // One write per record, from the library's one callback thread: records never interleave.
    void report(std::int64_t latencyNs, const std::string& topic) {
        std::string record(sizeof(ArrivalRecord), '\0');
        const ArrivalRecord header{latencyNs, static_cast<std::uint32_t>(topic.size())};
        std::memcpy(record.data(), &header, sizeof header);
        record += topic;
        if (::write(out, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
            std::_Exit(1);  // the parent is gone
        }
    }

    mqtt::async_client client;
    int out;
};

// Receives the decoded measurements of one master at a time, through a child
// process that subscribes, and keeps their latencies.
class LatencySubscriber {
public:
    // Forks: construct before any thread or library client exists.
    explicit LatencySubscriber(const std::string& url) {
        int arrivals[2];
        int control[2];
        if (::pipe(arrivals) != 0 || ::pipe(control) != 0) {
            throw std::runtime_error("bench: no pipe for the subscriber");
        }
        child = ::fork();
        if (child < 0) {
            throw std::runtime_error("bench: no subscriber process");
        }
        if (child == 0) {
            ::close(arrivals[0]);
            ::close(control[1]);
            {
                SubscriberClient client(url, arrivals[1]);
                char ignored;
                while (::read(control[0], &ignored, 1) > 0) {
                }
            }
            std::_Exit(0);  // the parent's atexit handlers and buffers are not ours
        }
        ::close(arrivals[1]);
        ::close(control[0]);
        controlFd = control[1];
        input = ::fdopen(arrivals[0], "r");
        reader = std::thread([this] { readArrivals(); });
        std::unique_lock lock(mutex);
        if (!subscribedChanged.wait_for(lock, 10s, [this] { return subscribed || ended; }) || !subscribed) {
            throw std::runtime_error("bench: the subscriber did not subscribe");
        }
    }
    ~LatencySubscriber() {
        ::close(controlFd);  // the child disconnects and ends, which ends the reader
        reader.join();
        std::fclose(input);
        ::waitpid(child, nullptr, 0);
    }

    void expect(const std::string& masterName) {
        std::lock_guard lock(mutex);
        prefix = std::string(kTopicRoot) + "/" + masterName + "/";
        latenciesNs.clear();
        received = 0;
        lastArrival = Clock::time_point{};
    }

    long count() {
        std::lock_guard lock(mutex);
        return received;
    }
    Clock::time_point last() {
        std::lock_guard lock(mutex);
        return lastArrival;
    }
    std::vector<std::int64_t> latencies() {
        std::lock_guard lock(mutex);
        return latenciesNs;
    }

private:
    void readArrivals() {
        ArrivalRecord header;
        std::string topic;
        while (std::fread(&header, sizeof header, 1, input) == 1) {
            topic.resize(header.topicLength);
            if (header.topicLength != 0 && std::fread(topic.data(), header.topicLength, 1, input) != 1) {
                break;
            }
            std::lock_guard lock(mutex);
            if (header.topicLength == 0) {
                subscribed = true;
                subscribedChanged.notify_all();
                continue;
            }
            if (topic.rfind(prefix, 0) != 0) {
                continue;
            }
            ++received;
            lastArrival = Clock::now();
            if (header.latencyNs != kNoStamp) {
                latenciesNs.push_back(header.latencyNs);
            }
        }
        std::lock_guard lock(mutex);
        ended = true;
        subscribedChanged.notify_all();
    }

    pid_t child = -1;
    int controlFd = -1;
    std::FILE* input = nullptr;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable subscribedChanged;
    bool subscribed = false;
    bool ended = false;
    std::string prefix;
    long received = 0;
    Clock::time_point lastArrival;
    std::vector<std::int64_t> latenciesNs;
};

// The process data of a small distance sensor, as its IODD decodes it.
nlohmann::json sensorData(long sequence) {
    return {{"Distance", 1000 + sequence % 500}, {"Temperature", 21.5}, {"Status", "OK"},
            {"Counter", sequence}, {"Switch1", sequence % 2 == 0}};
}

class SensorIodd : public ISelectorIoddSource {
public:
    ProcessDataItemNames listProcessDataItems(std::uint16_t, std::uint32_t, const std::string&, std::uint8_t) override {
        return {{"Distance", "Temperature", "Status", "Counter"}, {"Switch1"}};
    }
    bool ioddFileExists(std::uint16_t, std::uint32_t, const std::string&) override { return true; }
};

constexpr const char* kScript =
    "function transform(info, data)\n"
    "  local out, units = {}, {}\n"
    "  for k, v in pairs(data) do\n"
    "    if k == 'Temperature' then out.TemperatureF = v * 1.8 + 32; units.TemperatureF = 'degF'\n"
    "    else out[k] = v end\n"
    "  end\n"
    "  out.DistanceM = data.Distance / 1000; units.DistanceM = 'm'\n"
    "  return out, units\n"
    "end\n";

struct Result {
    long sent = 0;
    long received = 0;
    double receivedPerSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    long errors = 0;
};

double percentileMs(std::vector<std::int64_t>& values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
    return static_cast<double>(values[index]) / 1e6;
}

// Sends `total` items at `rate` per second through `send(sequence)`, then waits for the subscriber to go quiet.
Result drive(LatencySubscriber& subscriber, CountingSink& sink, int rate, double seconds,
             const std::function<void(long)>& send) {
    Result result;
    result.sent = std::max<long>(1, static_cast<long>(rate * seconds));
    const long errorsBefore = sink.errors.load();
    const auto start = Clock::now();
    const auto period = std::chrono::duration<double>(1.0 / rate);
    for (long i = 0; i < result.sent; ++i) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(i));
        if (due > Clock::now() + 200us) {
            std::this_thread::sleep_until(due);
        }
        send(i);
    }
    // Quiet for half a second, everything in, or ten seconds: the run is over.
    auto lastCount = -1L;
    auto quietSince = Clock::now();
    const auto giveUp = Clock::now() + 10s;
    while (Clock::now() < giveUp) {
        const long now = subscriber.count();
        if (now >= result.sent) {
            break;
        }
        if (now != lastCount) {
            lastCount = now;
            quietSince = Clock::now();
        } else if (Clock::now() - quietSince > 500ms) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    result.received = subscriber.count();
    const auto span = std::chrono::duration<double>(std::max(subscriber.last(), start + 1ms) - start).count();
    result.receivedPerSecond = static_cast<double>(result.received) / span;
    auto latencies = subscriber.latencies();
    result.p50Ms = percentileMs(latencies, 0.50);
    result.p99Ms = percentileMs(latencies, 0.99);
    result.errors = sink.errors.load() - errorsBefore;
    return result;
}

// Per mode, the best rate that got through whole and on time: no loss, at least 90 % of the offered rate.
struct Sustained {
    std::string mode;
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
};
std::vector<Sustained> sustained;

void printRow(const char* mode, int rate, const Result& r) {
    if (sustained.empty() || sustained.back().mode != mode) {
        sustained.push_back({mode});
    }
    if (r.received == r.sent && r.receivedPerSecond >= 0.9 * rate && r.receivedPerSecond > sustained.back().perSecond) {
        sustained.back() = {mode, r.receivedPerSecond, r.p50Ms, r.p99Ms};
    }
    const double loss = 100.0 * static_cast<double>(r.sent - r.received) / static_cast<double>(r.sent);
    std::printf("%-16s %9d %9ld %9ld %10.0f %7.2f %9.2f %9.2f %7ld\n", mode, rate, r.sent, r.received,
                r.receivedPerSecond, loss, r.p50Ms, r.p99Ms, r.errors);
    std::fflush(stdout);
}

std::string tempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lv-bench-mqtt-XXXXXX").string();
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Built like linkvane's own client object, with its own client id so that a
// linkvane running on the same broker is not pushed off.
std::shared_ptr<mqtt::async_client> benchClient(const Options& options, const std::string& url, const char* role) {
    return makeAsyncClient(url, std::string("qevo-linkvane-bench-") + role + "-" + std::to_string(::getpid()),
                           options.clientQueue);
}

bool waitConnected(MqttClient& client) {
    const auto giveUp = Clock::now() + 10s;
    while (!client.isConnected() && Clock::now() < giveUp) {
        std::this_thread::sleep_for(10ms);
    }
    return client.isConnected();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    auto sink = std::make_shared<CountingSink>();
    auto logger = std::make_shared<spdlog::logger>("bench", sink);
    logger->set_level(spdlog::level::warn);
    spdlog::set_default_logger(logger);

    LatencySubscriber subscriber(options.broker);
    std::vector<std::string> usedMasters;
    int nextMaster = 9000 + static_cast<int>(::getpid() % 500) * 10;
    auto freshMaster = [&] {
        usedMasters.push_back("master" + std::to_string(nextMaster++));
        return usedMasters.back();
    };

    std::printf("broker %s, %d ports, %.1f s per rate; latency from event time stamp to subscriber\n",
                options.broker.c_str(), options.ports, options.seconds);
    std::printf("%-16s %9s %9s %9s %10s %7s %9s %9s %7s\n", "mode", "offered/s", "sent", "received", "recv msg/s",
                "loss%", "p50 ms", "p99 ms", "errors");

    // The ceiling: one plain Paho client, the same payloads, no pipeline.
    {
        auto paho = benchClient(options, options.broker, "paho");
        paho->connect()->wait();
        for (const int rate : options.rates) {
            const auto master = freshMaster();
            subscriber.expect(master);
            std::vector<std::string> topics;
            for (int port = 1; port <= options.ports; ++port) {
                topics.push_back(buildTopic(master, port, kTopicLeafData));
            }
            long failures = 0;
            auto result = drive(subscriber, *sink, rate, options.seconds, [&](long i) {
                const int port = static_cast<int>(i % options.ports);
                auto message = makeMeasurementMessage(true, master, port + 1, nowNanoseconds(), sensorData(i));
                try {
                    paho->publish(topics[static_cast<std::size_t>(port)], message.payload.data(),
                                  message.payload.size(), 0, false);
                } catch (const mqtt::exception&) {
                    ++failures;
                }
            });
            result.errors += failures;
            printRow("paho (ceiling)", rate, result);
        }
        paho->disconnect()->wait_for(2s);
    }

    // The MQTT client alone: transformed measurements straight into its handler.
    {
        auto bus = std::make_shared<dp::event_bus>();
        MqttClient client(bus, benchClient(options, options.broker, "client"));
        client.start();
        if (!waitConnected(client)) {
            std::fprintf(stderr, "no broker at %s\n", options.broker.c_str());
            return 1;
        }
        for (const int rate : options.rates) {
            const auto master = freshMaster();
            subscriber.expect(master);
            auto result = drive(subscriber, *sink, rate, options.seconds, [&](long i) {
                bus->fire_event(TransformedMeasurementEvent{master, static_cast<std::int32_t>(1 + i % options.ports),
                                                            true, nowNanoseconds(), sensorData(i)});
            });
            printRow("mqtt client", rate, result);
        }
        client.join();
    }

    // The whole road: selector, scripting engine, client; without and with a device script.
    for (const bool withScript : {false, true}) {
        const auto dir = tempDirectory();
        auto bus = std::make_shared<dp::event_bus>();
        DataSelector selector(bus, dir, std::make_shared<SensorIodd>(), options.selectorQueue);
        ScriptingSettings engineSettings = ScriptingSettings::fromEnvironment();
        if (options.engineQueue != 0) {
            engineSettings.maxQueuedMeasurements = options.engineQueue;
        }
        ScriptingEngine engine(bus, dir, LuaLimits{}, engineSettings);
        MqttClient client(bus, benchClient(options, options.broker, withScript ? "script" : "pipeline"));
        selector.start();
        engine.start();
        client.start();
        if (!waitConnected(client)) {
            return 1;
        }
        std::uint64_t selectorDropsBefore = 0;
        std::uint64_t engineDropsBefore = 0;
        std::uint64_t clientRefusalsBefore = 0;
        for (const int rate : options.rates) {
            const auto master = freshMaster();
            for (int port = 1; port <= options.ports; ++port) {
                bus->fire_event(ConnectivityEvent{master, port, kConnected, 310, 1234, "1.1", 0, nowNanoseconds()});
                if (withScript) {
                    engine.setScript(master + "port" + std::to_string(port), "bench", kScript);
                }
            }
            std::this_thread::sleep_for(300ms);  // selections stored, scripts loaded
            sink->takeDropWarnings();
            subscriber.expect(master);
            auto result = drive(subscriber, *sink, rate, options.seconds, [&](long i) {
                bus->fire_event(MeasurementEvent{master, static_cast<std::int32_t>(1 + i % options.ports), true,
                                                 nowNanoseconds(), sensorData(i)});
            });
            printRow(withScript ? "pipeline+script" : "pipeline", rate, result);
            // What the bounded queues shed (each also logs one warning a second).
            // The reports of the last second come at most a second later.
            std::this_thread::sleep_for(1100ms);
            const auto selectorDrops = selector.droppedMeasurements();
            const auto engineDrops = engine.droppedMeasurements();
            const auto clientRefusals = client.refusedMessages();
            if (selectorDrops != selectorDropsBefore || engineDrops != engineDropsBefore ||
                clientRefusals != clientRefusalsBefore) {
                std::printf("%-16s dropped: %llu oldest in the selector's queue, %llu oldest in the engine's queue, "
                            "%llu refused by the full send queue\n",
                            "", static_cast<unsigned long long>(selectorDrops - selectorDropsBefore),
                            static_cast<unsigned long long>(engineDrops - engineDropsBefore),
                            static_cast<unsigned long long>(clientRefusals - clientRefusalsBefore));
            }
            for (const auto& line : sink->takeDropWarnings()) {
                std::printf("%-16s log: %s\n", "", line.c_str());
            }
            selectorDropsBefore = selectorDrops;
            engineDropsBefore = engineDrops;
            clientRefusalsBefore = clientRefusals;
            // The next rate uses fresh devices; these go, and with them their script workers.
            for (int port = 1; port <= options.ports; ++port) {
                bus->fire_event(
                    ConnectivityEvent{master, port, kDisconnected, 310, 1234, "1.1", 0, nowNanoseconds()});
            }
        }
        client.join();
        engine.join();
        selector.join();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Leave no retained port events or units of the bench masters on a shared broker.
    {
        auto cleaner = benchClient(options, options.broker, "clean");
        cleaner->connect()->wait();
        for (const auto& master : usedMasters) {
            for (int port = 1; port <= options.ports; ++port) {
                for (const char* leaf : {kTopicLeafEvents, kTopicLeafUnits}) {
                    cleaner->publish(buildTopic(master, port, leaf), "", 0, 1, true);
                }
            }
        }
        cleaner->disconnect()->wait_for(5s);
    }
    std::printf("\nsustained (no loss, >= 90%% of the offered rate), against the plain Paho publisher:\n");
    for (const auto& s : sustained) {
        const double ceiling = sustained.front().perSecond;
        std::printf("%-16s %10.0f msg/s  p50 %7.2f ms  p99 %7.2f ms  ratio %.2f\n", s.mode.c_str(), s.perSecond,
                    s.p50Ms, s.p99Ms, ceiling > 0 ? s.perSecond / ceiling : 0.0);
    }
    if (sink->errors > 0) {
        std::printf("errors logged: %ld, the last: %s\n", sink->errors.load(), sink->lastError().c_str());
    }
    return 0;
}
