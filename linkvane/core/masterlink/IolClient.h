#pragma once

// The client of the on-board IO-Link master. One worker thread resets the
// co-processor, initialises MasterLink and runs its cycle every 2 ms; callers
// read what the worker keeps up to date, write what the next frame carries,
// or start a request and wait (bounded) for the hook that answers it.
// Ports are numbered 0..3. One client exists per process (the library's hooks
// reach it through process-wide state).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltra::qevo {

// Low nibble pin-4 (C/Q) mode: 3 digital input, 4 digital output, 12 IO-Link;
// high nibble pin-2 (I/Q) mode: 1 digital input, 2 digital output; 0 off.
using IolPortMode = std::uint8_t;
// 0 success, else the co-processor's two ISDU error bytes or-ed together; 1 also
// stands for a refused request or a time-out.
using IolErrorCodeParam = std::uint8_t;

class IolClient {
public:
    IolClient();
    // Virtual so that a client made as a subclass (a test double) is destroyed whole
    // through the shared pointer the gatherer holds.
    virtual ~IolClient();
    IolClient(const IolClient&) = delete;
    IolClient& operator=(const IolClient&) = delete;

    // True once the co-processor is ready. False when it did not become ready within
    // the start time-out or a stop was requested meanwhile; the client is then stopped
    // again and may be started anew.
    virtual bool start();
    virtual bool stop();
    virtual std::uint8_t setPortMode(int port, IolPortMode mode);
    virtual IolPortMode getPortMode(int port);
    virtual bool readProcessData(int port, std::vector<std::uint8_t>& data, std::uint16_t& vendorId,
                                 std::uint32_t& deviceId, bool& valid);
    // Whether the input the last readProcessData of `port` handed out came from a
    // failed exchange (or was a lost co-processor's all-ones image): the port is
    // still there, but nothing of that read is to be published.
    virtual bool lastReadFromFailedExchange(int port) const;
    virtual std::uint8_t writeProcessData(int port, const std::vector<std::uint8_t>& data, bool valid);
    virtual bool readPin2(int port, bool& level);
    virtual bool writePin2(int port, bool level);
    virtual bool readPin4(int port, bool& level);
    virtual bool writePin4(int port, bool level);
    virtual IolErrorCodeParam readRawParameter(int port, std::vector<std::uint8_t>& data, std::uint16_t index,
                                               std::uint8_t subindex);
    virtual IolErrorCodeParam writeRawParameter(int port, const std::vector<std::uint8_t>& data, std::uint16_t index,
                                                std::uint8_t subindex);
    // False (ids 0) when no identity answer came within the bound.
    virtual bool readDeviceIds(int port, std::uint16_t& vendorId, std::uint32_t& deviceId);
    virtual std::uint32_t getWriteTimeout();
    virtual void setWriteTimeout(std::uint32_t ms);
    virtual std::uint32_t getReadTimeout();
    virtual void setReadTimeout(std::uint32_t ms);

    // Empty when refused or not answered within the bound.
    std::string getFirmwareRevision();

    // How often the co-processor was started anew after it had stopped answering;
    // its port modes are to be set again after each.
    std::uint64_t restarts() const { return restartCount.load(); }
    // True from the moment the co-processor is found lost until it answers again:
    // no port reads as connected meanwhile and requests are refused at once.
    bool coprocessorLost() const { return lost.load(); }

    // Every wait of the client also ends when this answers true (the owner's stop flag),
    // so a stopping program is never held by a silent co-processor.
    void setCancelCheck(std::function<bool()> cancelled);
    void setStartTimeout(std::chrono::milliseconds timeout);

    // The result of a request that was not answered within its bound, or ended by a stop.
    static constexpr std::uint8_t kNotAnswered = 1;

protected:
    void workerLoop();

private:
    struct Task {
        std::shared_ptr<std::promise<void>> done;
        std::function<void()> work;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    // The worker's body without its last-resort catch.
    void driveCoprocessor();
    void resetPulse();
    // Cycles until port 0 is ready; false when cancelled or `bound` passed first.
    bool awaitReady(std::chrono::milliseconds bound);
    // True while the link looks healthy; `unhealthySince` tracks how long it has not.
    bool linkHealthy(std::optional<std::chrono::steady_clock::time_point>& unhealthySince);
    // Reports the loss once, forgets the ports' data and starts the co-processor
    // anew, with a growing pause between attempts, until it answers or the client stops.
    void recover();
    void forgetPorts();
    bool cancelled() const;
    // Waits for `future` until it is ready, `bound` has passed, or the client is cancelled.
    template <typename T>
    bool waitBounded(std::future<T>& future, std::chrono::milliseconds bound) const;
    // Queues work for the worker and waits (bounded) until it has run.
    bool runTask(std::function<void()> work, std::chrono::milliseconds bound);
    // Ends every request under way with "not answered"; queued tasks too when `tasksToo`.
    void failPending(bool tasksToo = true);
    void resetProcessWideState();
    IolErrorCodeParam isduRequest(int port, bool write, std::uint16_t index, std::uint8_t subindex,
                                  const std::vector<std::uint8_t>* writeData, std::vector<std::uint8_t>* readData);

    std::thread worker;
    std::atomic<bool> running{false};
    std::promise<bool> ready;
    bool readyAnswered = false;  // worker thread only
    std::deque<Task> tasks;
    std::mutex queueLock;
    std::mutex deviceLock;
    std::function<bool()> cancelCheck;
    std::atomic<std::int64_t> startTimeoutMs{10000};
    std::atomic<bool> lost{false};
    std::atomic<std::uint64_t> restartCount{0};
};

}  // namespace veltra::qevo
