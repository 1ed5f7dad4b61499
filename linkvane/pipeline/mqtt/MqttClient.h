#pragma once

#include "common/bus/EventBus.h"
#include "linkvane/core/events/Events.h"
#include "linkvane/core/events/Runnable.h"
#include "common/text/DropReport.h"
#include "linkvane/pipeline/mqtt/MqttMessages.h"
#include "linkvane/pipeline/mqtt/OutgoingQueue.h"
#include "linkvane/pipeline/mqtt/RetainedTopics.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace veltra::qevo {

// Messages the library may hold before they are on the wire. Its default of
// 100 is less than one pass of the scripting engine hands over at a few
// thousand measurements per second, and every message beyond it is refused.
// This bound is about 100 ms of sending at the 10,000-12,000 messages a
// second one client reaches. The library sends faster than one thread can
// hand it messages, so under overload it is the scripting engine's queue
// that sheds the oldest; this bound caps what a stalled connection holds
// (the newest are refused, counted, one warning a second). The library's own
// "drop the oldest" mode is no way out: it cost 0.7 ms per publish here.
inline constexpr int kMaxQueuedMessages = 1000;

// Bytes (topics and payloads) on their way to the broker: at most the window
// is in the library at a time, and beyond the whole bound the oldest waiting
// messages are dropped (counted, one warning a second).
inline constexpr std::size_t kMaxOutgoingBytes = 8u * 1024u * 1024u;
inline constexpr std::size_t kOutgoingWindowBytes = 1024u * 1024u;

// The client object the program uses: no persistence, queue bound above.
std::shared_ptr<mqtt::async_client> makeAsyncClient(const std::string& serverUri, const std::string& clientId,
                                                    int maxQueuedMessages = kMaxQueuedMessages);

// Reports the library's connection changes in the log, and tells its owner
// about every (re)connection, so the owner can restore the broker's state, and
// about every loss.
class MqttCallback : public virtual mqtt::callback {
public:
    explicit MqttCallback(std::function<void()> onConnected = {}, std::function<void()> onLost = {});
    ~MqttCallback() override;

    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    // linkvane subscribes to nothing and does not wait for deliveries.
    void message_arrived(mqtt::const_message_ptr) override {}
    void delivery_complete(mqtt::delivery_token_ptr) override {}

private:
    std::function<void()> onConnected;
    std::function<void()> onLost;
};

// The last stage of the measurement pipeline: the program's one connection to
// the local broker, publishing port events, measurements and units.
//
// The thread connects, one try per second, whenever there is no connection
// (the library reconnects by itself too, but slowly). Publishing never waits
// for the network: while there is no connection a message is dropped, except
// that the current state of every retained topic is kept and sent again on
// each (re)connection.
class MqttClient : public Runnable {
public:
    // Broker URL from the configuration.
    explicit MqttClient(std::shared_ptr<dp::event_bus> bus);
    // Broker URL given by the caller (tests, tools).
    MqttClient(std::shared_ptr<dp::event_bus> bus, const std::string& serverUri);
    // A client object built elsewhere; reached only through the library's abstract interface.
    MqttClient(std::shared_ptr<dp::event_bus> bus, std::shared_ptr<mqtt::iasync_client> client);
    ~MqttClient() override;

    std::string serverUri() const;
    // Messages refused because the library's queue was full, so far.
    std::uint64_t refusedMessages() { return refused.totalDropped(); }
    // Messages dropped because too many bytes were waiting to be published, so far.
    std::uint64_t droppedMessages() { return dropped.totalDropped(); }
    // Tokens of handed-out messages still held (the library's or waiting to be let go).
    std::size_t heldTokens() const { return tokens.held(); }
    // Bytes waiting to be published, those in the library included.
    std::size_t outgoingBytes() const { return outgoing.waitingBytes() + outgoing.inFlightBytes(); }
    bool isConnected() const;
    // Starts a connection without waiting for it, unless a try is still under
    // way; true when already connected afterwards. A try that failed is
    // reported on the next call (or round of the thread), once it is known.
    bool connect();
    void disconnect();
    // Hands one message to the library; never waits, never retries. When the
    // library's queue is full the message is refused and counted.
    void publish(const std::string& topic, const std::string& payload, int qos, bool retained);

    void onTransformedMeasurementEvent(const TransformedMeasurementEvent& event);
    void onConnectivityEvent(const ConnectivityEvent& event);
    void onTransformedConditionEvent(const TransformedConditionEvent& event);

    void publishPortEvent(const std::string& masterName, std::int32_t port, std::int64_t timestamp,
                          std::uint16_t vendorId, std::uint32_t deviceId, std::int32_t state);
    void publishMeasurement(bool valid, const std::string& masterName, std::int32_t port, std::int64_t timestamp,
                            const nlohmann::json& data);
    void publishUnits(const std::string& masterName, std::int32_t port, std::int64_t timestamp,
                      const nlohmann::json& units);

protected:
    void run() override;

private:
    void registerHandlers();
    void publish(const MqttMessage& message);
    // Queues the message for the library without asking for the connection first.
    void send(const std::string& topic, const std::string& payload, int qos, bool retained);
    // Hands waiting messages to the library while its window has room; one thread at a time.
    void drain();
    void hand(MqttMessage message);
    // Keeps the message as its topic's state, then sends it when connected.
    void publishRetained(const MqttMessage& message);
    void onConnected();
    void replayRetainedTopics();
    // Logs the outcome of the last connect try once the library has it; connectMutex held.
    void reportFinishedTry();

    std::shared_ptr<mqtt::iasync_client> client;
    MqttCallback callback;
    std::shared_ptr<dp::event_bus> eventBus;
    std::vector<dp::handler_registration> registrations;

    std::string brokerUrl;
    std::mutex connectMutex;
    mqtt::token_ptr connectTry;
    RetainedTopics retainedTopics;
    // The library calls back with its own lock held, so a replay holds no lock
    // of ours while it publishes. Instead it counts itself in before it looks
    // at `closing`, and the destructor sets `closing` before it waits for the
    // count to drop: either the replay sees the flag, or the destructor sees
    // the replay and waits for it.
    std::atomic<int> replaysRunning{0};
    text::DropReport refused{"MqttClient - send queue full, newest messages refused"};
    text::DropReport dropped{"MqttClient - too many bytes waiting to be published, oldest messages"};
    OutgoingQueue outgoing{kMaxOutgoingBytes, kOutgoingWindowBytes};
    std::atomic<bool> draining{false};
    // The tokens of the messages handed to the library. The library keeps
    // references of its own and drops them on its threads after it has told
    // the listener; a token let go by a publishing thread while the library
    // still works on it (or the other way round) is freed with nothing that
    // orders the two. So every token stays here until the listener has seen
    // it (under the lock) and the library holds no reference any more; only
    // then does one of our threads let it go.
    class Tokens {
    public:
        // A message and the token publish returned for it. The message is
        // held too, so that its last reference is ours and goes after the
        // token's (members go in reverse order), not on one of the library's
        // threads with nothing that orders it behind the publishing thread.
        struct Handed {
            mqtt::const_message_ptr message;
            mqtt::delivery_token_ptr token;
        };
        // On the publishing thread.
        void handedOut(Handed handed, const mqtt::iasync_client& library);
        // The listener was told of this token (on the library's thread).
        void finished(const mqtt::token& token);
        // Lets go of the finished tokens the library no longer holds (`library`:
        // the client they came from, null once it is gone).
        void release(const mqtt::iasync_client* library);
        std::size_t held() const;

    private:
        mutable std::mutex mutex;
        std::unordered_map<const mqtt::token*, Handed> outstanding;
        // Finished, by the listener; held until the library let go of them too.
        std::vector<Handed> finishedTokens;
        // Finished before publish had returned them.
        std::unordered_set<const mqtt::token*> finishedEarly;
    };
    Tokens tokens;
    // Told by the library when it is done with a message; its user context is the message's size.
    class Delivered : public mqtt::iaction_listener {
    public:
        explicit Delivered(MqttClient& owner) : owner(owner) {}
        void on_success(const mqtt::token& token) override { owner.delivered(token); }
        void on_failure(const mqtt::token& token) override { owner.delivered(token); }

    private:
        MqttClient& owner;
    };
    void delivered(const mqtt::token& token);
    Delivered deliveredListener{*this};
    std::atomic<bool> closing{false};
    // The connection as the library's callbacks last reported it. Measurements
    // are gated on this instead of asking the library, which answers under the
    // lock its sending thread holds: one question per measurement was a third
    // of the publishing thread's waits at high rates.
    std::atomic<bool> linkUp{false};
};

}  // namespace veltra::qevo
