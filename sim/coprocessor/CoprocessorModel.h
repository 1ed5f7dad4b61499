#pragma once

// A model of the IO-Link master co-processor's firmware, seen from the SPI wire.
// It is the SPI slave: every transfer returns the frame it prepared after the
// previous one (status bytes, process-data input, the answers to the previous
// frame's messages) and then works through what the master sent. It hosts
// simulated devices on its four ports and keeps their modes and pin levels.
// Not thread-safe: the server drives it from one thread.

#include "sim/coprocessor/BootloaderModel.h"
#include "sim/devices/SimDevice.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace veltra::sim {

class CoprocessorModel {
public:
    using Clock = std::function<std::int64_t()>;  // milliseconds, monotonic

    // `catalogue[i]` is the device that port i hosts when plugged (may be null).
    CoprocessorModel(std::array<std::shared_ptr<SimDevice>, 4> catalogue, Clock clock = {});

    // One full-duplex SPI transfer: what the master sent, and what it receives.
    Bytes transfer(const Bytes& mosi);

    // Line levels. Reset going from 0 to 1 restarts the firmware (the bootloader when
    // BOOT0 is 1 at that moment); while reset is 0 the chip does not drive the bus.
    void setBoot0(int level);
    void setReset(int level);
    int boot0() const { return boot0_; }
    int reset() const { return reset_; }

    // Test control, ports 1..4. Answers a JSON object; {"error": "..."} on a bad command.
    nlohmann::json control(const nlohmann::json& command);

    // What runs instead of the firmware when the chip leaves reset with BOOT0 high.
    BootloaderModel& bootloader() { return bootloaderModel_; }

    static constexpr std::uint32_t kFirmwareRevision = 0x123;

private:
    enum class IsduKind { Read, Write };
    struct PendingIsdu {
        IsduKind kind = IsduKind::Read;
        std::uint16_t index = 0;
        std::uint8_t subindex = 0;
        Bytes data;
        std::int64_t due = 0;
        bool ignoresAbort = false;
    };
    struct IsduOutcome {
        std::array<std::uint8_t, 3> status{};
        Bytes data;
    };
    struct Inbound {
        std::uint8_t code = 0;
        std::size_t expected = 0;
        Bytes data;
        std::uint16_t index = 0;
        std::uint8_t subindex = 0;
    };
    struct Port {
        std::shared_ptr<SimDevice> device;  // plugged device, null when empty
        std::uint8_t mode = 0;              // last port-mode byte of the pin-4 block
        std::uint8_t pin2Mode = 0;          // 0 off, 1 digital input, 2 digital output
        bool announced = false;             // the master was told a device is there
        std::uint8_t reportedIn = 0;
        std::uint8_t reportedOut = 0;
        std::deque<std::uint8_t> events;
        std::deque<std::array<std::uint8_t, 5>> reports;
        std::deque<std::uint8_t> configResults;
        std::optional<Inbound> inbound;
        Bytes outbound;
        std::size_t outboundPos = 0;
        // A port works on one ISDU at a time, in order of arrival.
        std::deque<PendingIsdu> isduJobs;
        std::deque<IsduOutcome> readOutcomes;   // raised (event 5), not fetched yet
        std::deque<IsduOutcome> writeOutcomes;  // raised (event 6), not fetched yet
        std::int64_t isduDelayMs = 4;
        bool isduIgnoresAbort = false;
        std::int64_t lastInputUpdate = -1000000;
        bool pin2Input = false;   // level driven from outside (digital input)
        bool pin4Input = false;
        bool pin2Output = false;  // level the master drives
        bool pin4Output = false;
        bool outputValid = false;
        Bytes output;             // last process-data output slot content
        std::uint32_t isduRequests = 0;
    };

    void restart();
    void processFrame(const Bytes& mosi);
    void handleMessage(std::uint8_t code, std::uint8_t port, const std::uint8_t* payload, std::size_t payloadLength,
                       std::uint8_t answerLength, Bytes& answers);
    Bytes answerFor(std::uint8_t code, Port& p, const std::uint8_t* payload, std::size_t payloadLength);
    void receiveSegmentData(Port& p, int port, const std::uint8_t* data, std::size_t length);
    void completeInbound(Port& p, int port);
    void applyPortConfig(Port& p, const Bytes& block);
    void advance(std::int64_t now);
    void updateConnection(Port& p);
    void finishIsdu(Port& p, std::int64_t now);
    void queueIsdu(Port& p, PendingIsdu job);
    void prepareReply();
    std::uint8_t pin2Level(const Port& p) const;
    std::int64_t now() const;
    nlohmann::json portStatus(int index) const;

    std::array<std::shared_ptr<SimDevice>, 4> catalogue_;
    Clock clock_;
    std::int64_t startMs_ = 0;
    std::array<Port, 4> ports_;
    Bytes reply_;
    std::uint8_t nextToggle_ = 0x80;
    bool running_ = true;
    bool bootloader_ = false;
    bool halted_ = false;  // test switch: the chip stops answering (bus reads all ones)
    bool started_ = false;  // the start request arrived
    int startEventCountdown_ = 0;
    int boot0_ = 0;
    int reset_ = 1;
    std::uint64_t frames_ = 0;
    std::uint64_t restarts_ = 0;
    BootloaderModel bootloaderModel_;
};

}  // namespace veltra::sim
