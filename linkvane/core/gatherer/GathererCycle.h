#pragma once

// The port cycle both gatherers run: read every port, decode, keep the REST
// snapshots, fire measurements and the device events. What differs between the
// masters (how a port is read, how an ISDU reaches a device, the log texts and
// the port numbering) comes in through PortAccess and CycleSettings.
//
// Identification and condition reads are ISDU transfers of up to seconds each
// (a device that never answers costs the full time-out per read). They never
// run on the gatherer thread: each port has a worker of its own, and the cycle
// fires the port's events once that worker has finished. Until then the other
// ports keep their rate and the port's decoded measurements stay held back.

#include "common/bus/EventBus.h"
#include "linkvane/core/gatherer/DataGatherer.h"
#include "linkvane/core/gatherer/DeviceDescriptions.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltra::qevo {

// How the cycle reaches one master's ports. readPort is called on the gatherer
// thread; the two parameter reads on the port's identification worker.
class PortAccess {
public:
    virtual ~PortAccess() = default;
    // Fills input, vendorId, deviceId and valid of `port`; false when no device is there.
    virtual bool readPort(std::size_t index, PortData& port) = 0;
    // One identification read (ISDU); nothing when it failed.
    virtual std::optional<std::vector<std::uint8_t>> readIdentificationParameter(std::size_t index,
                                                                               std::uint16_t isduIndex,
                                                                               std::uint8_t subindex) = 0;
    // The read of a condition variable (ISDU); empty when it failed.
    virtual std::vector<std::uint8_t> readConditionParameter(std::size_t index, std::uint16_t isduIndex,
                                                             std::uint8_t subindex) = 0;
};

// One gatherer kind's log lines, as fmt texts with positional arguments:
// {0} master number, {1} port as in the events, {2} vendorId, {3} deviceId,
// {4} vendorName, {5} productName, {6} condition, {7} ioLinkRevision.
// `revision`: {0} master number, {1} port index, {2} the revision byte.
struct CycleTexts {
    const char* conditionFired;
    const char* connected;
    const char* disconnected;
    const char* ioddAvailable;
    const char* ioddGone;
    const char* revision;
};
extern const CycleTexts kHostCycleTexts;
extern const CycleTexts kEipCycleTexts;

struct CycleSettings {
    std::string masterName;
    std::uint32_t masterNumber = 0;
    std::size_t ports = 4;          // at most kMaxPorts
    std::int32_t firstPortNumber = 1;  // the number of port index 0 in events and records
    CycleTexts texts = kHostCycleTexts;
    // A condition read that failed is tried again, at most this often per port.
    std::chrono::milliseconds conditionRetryPeriod{5000};
};

class GathererCycle {
public:
    static constexpr std::size_t kMaxPorts = 8;

    GathererCycle(CycleSettings settings, std::shared_ptr<dp::event_bus> eventBus,
                  std::shared_ptr<DeviceDescriptions> descriptions, PortAccess& access);
    ~GathererCycle();
    GathererCycle(const GathererCycle&) = delete;
    GathererCycle& operator=(const GathererCycle&) = delete;

    // Set before `begin`.
    void useDescriptions(std::shared_ptr<DeviceDescriptions> descriptions);

    // Before the first cycle of a run over `portCount` ports: nothing announced, nothing pending.
    void begin(std::size_t portCount);
    // After the last cycle of a run: the workers end (a read under way is waited for).
    void end();
    // One cycle over the first `portCount` ports; measurements only when `publish`.
    // With `portsReadable` false the ports are not read and the device states stay as they were.
    void run(std::size_t portCount, bool publish, bool portsReadable = true);

    // The REST side.
    std::vector<DeviceRecord> records(std::size_t count);
    DeviceRecord record(std::size_t index);
    ProcessDataSnapshot snapshot(std::size_t index);
    void setOutput(std::size_t index, const std::vector<std::uint8_t>& data);
    // Runs `change` (DeviceRecord& -> bool) on the port's record under the records lock.
    // True from it means the condition changed: a ConditionEvent becomes due, and an
    // identification under way keeps the new value rather than the one it read before.
    template <typename Change>
    bool changeCondition(std::size_t index, Change change) {
        std::lock_guard lock(recordsMutex);
        if (!change(devices[index])) return false;
        ++conditionVersion[index];
        conditionPending.fetch_or(1u << index);
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    enum class Purpose { None, Connect, Iodd, Condition };

    struct Job {
        std::uint64_t ticket = 0;
        bool withIdentification = false;
        std::uint16_t vendorId = 0;
        std::uint32_t deviceId = 0;
        std::uint8_t revisionId = 0xFF;
    };
    struct Outcome {
        std::uint64_t ticket = 0;
        bool withIdentification = false;
        DeviceRecord record;
        std::uint8_t revisionId = 0xFF;
        bool conditionTaken = false;
        std::uint64_t conditionVersion = 0;
    };
    // The identification worker of one port: one job slot, one outcome slot.
    struct Worker {
        std::thread thread;
        std::mutex mutex;
        std::condition_variable wake;
        std::optional<Job> job;
        std::optional<Outcome> outcome;
        bool stop = false;
    };
    // What the gatherer thread knows of a port's identification.
    struct Pending {
        Purpose purpose = Purpose::None;
        std::uint64_t ticket = 0;
        std::uint16_t vendorId = 0;
        std::uint32_t deviceId = 0;
        Clock::time_point conditionRetryDue{};
    };

    std::int32_t portNumber(std::size_t i) const { return static_cast<std::int32_t>(i) + settings.firstPortNumber; }
    void processPorts(std::size_t count, bool publish);
    void fireConditionEvent(std::size_t i);
    void fireConnectivityEvents(std::size_t count);
    void fireIoddEvents(std::size_t count);
    void announceIodd(std::size_t i, bool available);
    void retryConditionReads(std::size_t count);

    void post(std::size_t i, Purpose purpose, bool withIdentification);
    void cancel(std::size_t i);
    // The finished outcome of the port's job, merged into its record; false while it runs.
    bool finished(std::size_t i, Purpose purpose);
    void merge(std::size_t i, const Outcome& outcome);
    void work(std::size_t i);
    Outcome identify(std::size_t i, const Job& job);
    void readIdentification(std::size_t i, DeviceRecord& record, std::uint8_t& revisionId);
    std::shared_ptr<const DeviceDescription> describe(const PortData& port);

    void log(const char* text, std::size_t i, std::uint16_t vendorId, std::uint32_t deviceId, const DeviceRecord& r);

    const CycleSettings settings;
    const std::shared_ptr<dp::event_bus> eventBus;
    std::shared_ptr<DeviceDescriptions> descriptions;
    PortAccess& access;

    // Gatherer thread only.
    std::array<PortData, kMaxPorts> ports;
    std::array<Pending, kMaxPorts> pending;
    std::uint32_t publishedConnected = 0;
    std::uint32_t currentConnected = 0;
    std::uint32_t publishedIodd = 0;
    std::uint32_t currentIodd = 0;
    std::uint64_t nextTicket = 1;

    std::mutex recordsMutex;
    std::array<DeviceRecord, kMaxPorts> devices;
    std::array<std::uint64_t, kMaxPorts> conditionVersion{};
    std::mutex snapshotMutex;
    std::array<ProcessDataSnapshot, kMaxPorts> snapshots;
    std::atomic<std::uint32_t> conditionPending{0};

    std::array<std::unique_ptr<Worker>, kMaxPorts> workers;
};

}  // namespace veltra::qevo
