/*
 * Runs the acquisition thread of the on-board ports and serves port requests from other threads
 * beside it. acquire starts the client, hands over the stored port modes, then asks a CyclePacer
 * on each pass whether to publish, run silently or pause. The cycle is given this object as its
 * PortAccess, so its transfers come back through readPort and the two parameter readers. Requests
 * check the port number, shift it to count from 0 and call the same client directly. Mode changes
 * from either side pass through modeChangeTurn, while modeMutex guards the two mode arrays; a
 * thread that needs both takes the turn first.
 */
#include "linkvane/core/gatherer/HostGatherer.h"

#include "common/fs/ReadFile.h"
#include "linkvane/core/config/Configuration.h"
#include "linkvane/core/events/Events.h"
#include "linkvane/core/gatherer/MasterFiles.h"
#include "linkvane/core/gatherer/IoddDeviceDescriptions.h"
#include "linkvane/core/gatherer/PortCycle.h"
#include "linkvane/core/masterlink/MasterLink.h"

#include <spdlog/fmt/bin_to_hex.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <pthread.h>
#include <thread>

namespace veltra::qevo {
namespace {

using namespace std::chrono_literals;

// The mode arrays and HostPortModes are declared with four elements, so raising this number alone
// would index past their ends.
constexpr int kPorts = 4;
// A write to this index can change the condition without naming it, which is why
// refreshConditionAfterWrite reads the condition again after one.
constexpr std::uint16_t kSystemCommandIndex = 2;
// A port busy with another request (an ISDU transfer of the identification) is
// asked again after this pause, until the mode change's bound has passed.
constexpr auto kBusyPortRetryPause = 20ms;

}  // namespace

HostGatherer::HostGatherer(std::uint32_t id, std::shared_ptr<dp::event_bus> eventBus, std::string configDir)
    : HostGatherer(id, std::move(eventBus), std::move(configDir), std::make_shared<IolClient>(), false) {}

// Passing true for isConnected opens the port operations before any loop has run, since portUsable
// looks at that flag and not at the thread.
HostGatherer::HostGatherer(std::uint32_t id, std::shared_ptr<dp::event_bus> eventBus, std::string configDir,
                           std::shared_ptr<IolClient> ioClient, bool isConnected)
    : DataGatherer(id, std::move(eventBus), std::move(configDir)),
      connected(isConnected),
      client(std::move(ioClient)),
      cycle(CycleSettings{name, id, kPorts, 1, kHostCycleTexts}, this->eventBus,
            std::make_shared<IoddDeviceDescriptions>(), *this) {
    // The defaults come first, so whatever loadProductInfo cannot read still has a value.
    masterInfo = defaultMasterInfo;
    loadProductInfo();
}

void HostGatherer::useIoddStore(Iodd::IoddStore* store) {
    cycle.useDescriptions(store ? std::make_shared<IoddDeviceDescriptions>(*store)
                                : std::make_shared<IoddDeviceDescriptions>());
}

HostGatherer::~HostGatherer() {
    // The thread uses every member: it must have ended before they go.
    if (isRunning()) join();
}

// Members are taken one at a time and the first missing or non-text one ends the reading. Without
// "productId", for example, vendor and product name come from the file while the id and both
// revisions keep their defaults. The failure is logged and construction goes on.
void HostGatherer::loadProductInfo() {
    const std::string path = Configuration::getInstance().getProductInfoPath();
    try {
        const std::optional<std::string> text = fsutil::readWholeFile(path);
        if (!text) throw std::runtime_error("cannot open " + path);
        const nlohmann::json info = nlohmann::json::parse(*text);
        masterInfo.vendorName = info.at("vendorName").get<std::string>();
        masterInfo.productName = info.at("productName").get<std::string>();
        masterInfo.productId = info.at("productId").get<std::string>();
        masterInfo.hardwareRevision = info.at("hardwareRevision").get<std::string>();
        masterInfo.firmwareRevision = info.at("version").get<std::string>();
    } catch (const std::exception& e) {
        spdlog::error("Can't read product-info.json {}", e.what());
    }
}

bool HostGatherer::loadConfig() {
    // Also read again while REST threads may look at the modes.
    std::lock_guard lock(modeMutex);
    // The present bytes go in first because loadHostMasterFile leaves a byte alone when its member
    // is missing. They are copied back even when it returns false, so the usable part of a file
    // counts: a file with one element changes port 1 and leaves ports 2 to 4 as they were.
    HostPortModes modes;
    for (int i = 0; i < kPorts; ++i) modes[i] = {cqModes[i], iqModes[i]};
    const bool ok = loadHostMasterFile(configPath, modes);
    for (int i = 0; i < kPorts; ++i) {
        cqModes[i] = modes[i].cqMode;
        iqModes[i] = modes[i].iqMode;
    }
    return ok;
}

// The caller must hold modeMutex, as changePortMode does. Locking it here as well would deadlock,
// because a std::mutex cannot be taken twice by one thread.
bool HostGatherer::saveConfig() {
    HostPortModes modes;
    for (int i = 0; i < kPorts; ++i) modes[i] = {cqModes[i], iqModes[i]};
    return saveHostMasterFile(configPath, modes);
}

// The limit applies to one holder, not to the whole wait. With a stall of 500 ms and a handover at
// 400 ms, the time-out at 500 ms finds the counter changed and waits until 1000 ms; only if no
// further handover happens by then does it give up.
bool HostGatherer::Turn::take(std::chrono::milliseconds stall) {
    std::unique_lock lock(mutex);
    std::uint64_t seen = handovers;
    auto deadline = Clock::now() + stall;
    while (taken) {
        // A time-out alone is no failure: a turn given back right at the deadline shows as taken
        // == false and is still accepted.
        if (free.wait_until(lock, deadline) == std::cv_status::timeout && taken) {
            if (handovers == seen) return false;
            seen = handovers;
            deadline = Clock::now() + stall;
        }
    }
    taken = true;
    return true;
}

void HostGatherer::Turn::take() {
    std::unique_lock lock(mutex);
    free.wait(lock, [this] { return !taken; });
    taken = true;
}

void HostGatherer::Turn::give() {
    {
        // The flag and the counter change under one lock, so a waiter that times out never sees
        // one without the other.
        std::lock_guard lock(mutex);
        taken = false;
        ++handovers;
    }
    free.notify_one();
}

// ---- the loop -------------------------------------------------------------------

void HostGatherer::applyPortModes() {
    // A failed load is no reason to stop: the bytes held now, defaults or partly loaded ones, are
    // still applied.
    if (!loadConfig()) spdlog::warn("HostGatherer could not load its config");
    for (int i = 0; i < kPorts; ++i) {
        std::uint8_t mode = 0;
        {
            // This lock ends with the block, before the turn is waited for. changePortMode locks
            // modeMutex while it holds the turn, so holding them here in the opposite order could
            // deadlock both threads.
            std::lock_guard lock(modeMutex);
            // The two bytes share one mode byte: the defaults 12 and 0x10 combine to 0x1C.
            mode = static_cast<std::uint8_t>(cqModes[i] | iqModes[i]);
        }
        modeChangeTurn.take();
        // Declared inside the loop, so the turn is given back after each port and a waiting
        // request can get in between two ports.
        TurnHeld turn{modeChangeTurn};
        const std::uint8_t rc = client->setPortMode(i, mode);
        spdlog::info("HostGatherer - Setting port to IOLINK_OPERATE - Port: {},  ResultCode: {}", i, rc);
    }
}

// An exception that gets here has already unwound acquire, so a cycle that had begun is ended
// before the client is stopped.
void HostGatherer::run() {
    try {
        acquire();
    } catch (const std::exception& error) {
        spdlog::error("HostGatherer::run() - Exception: {}", error.what());
        connected = false;
        client->stop();
    }
}

void HostGatherer::acquire() {
    spdlog::info("HostGatherer::run() called! threadId = {}", threadIdAsNumber());
    pthread_setname_np(pthread_self(), "HostGatherer");  // tells the thread apart in top and /proc
    // Cleared before the cancel check is installed: a value left true by an earlier run would keep
    // a stop request from cancelling the client's waits.
    finishing = false;
    client->setCancelCheck([this] { return stopRequested.load() && !finishing.load(); });

    // A co-processor that never becomes ready must not hold a stopping program.
    while (!client->start()) {
        if (stopRequested) return;
        std::this_thread::sleep_for(100ms);
    }
    spdlog::info("STM FirmwareRevision = {}", client->getFirmwareRevision());
    applyPortModes();
    std::uint64_t restartsSeen = client->restarts();
    // Set only after the modes were applied; until then portUsable turns requests away.
    connected = true;

    // The identification workers end with the loop, whatever ends it.
    cycle.begin(kPorts);
    // Covers the exits by exception. The normal path calls end() itself before the ports are
    // reset, so end() runs twice there and has to tolerate it.
    struct EndCycle {
        GathererCycle& cycle;
        ~EndCycle() { cycle.end(); }
    } endCycle{cycle};

    // Elapsed time comes from the monotonic clock: a step of the wall clock neither
    // stalls nor hurries the cycles.
    CyclePacer pacer(Clock::now());
    while (!stopRequested) {
        // A co-processor started anew (after it was lost) knows nothing of the ports.
        if (client->restarts() != restartsSeen) {
            // The count is taken before the modes are applied, so another restart in the meantime
            // differs again on the next pass and the modes are sent once more.
            restartsSeen = client->restarts();
            applyPortModes();
        }
        const auto now = Clock::now();
        // Whatever is configured, the loop never spins without pause.
        const std::int64_t interval = std::max(Configuration::getInstance().getMqttInterval(), kMinimumIntervalMs);
        try {
            // At 10 ms a publishing cycle is due 9950 µs after the last one. At 5000 ms silent
            // cycles run after about 2 s and 4 s, and the publishing one at about 5 s, because a
            // silent cycle does not move the publishing time.
            switch (pacer.next(now, interval)) {
            case CyclePacer::Step::Publish: cycle.run(kPorts, true); break;
            case CyclePacer::Step::Silent: cycle.run(kPorts, false); break;
            case CyclePacer::Step::Pause: pacer.pause(interval); break;
            }
        } catch (const std::exception& error) {
            // One bad pass (a decoder or a handler that threw) must not end acquisition for every port.
            spdlog::error("HostGatherer::run() - Exception in cycle: {}", error.what());
        }
    }
    cycle.end();

    // Must come before the first reset: with stopRequested set, the cancel check would otherwise
    // answer true during these mode changes.
    finishing = true;
    for (int i = 0; i < kPorts; ++i) {
        modeChangeTurn.take();
        TurnHeld turn{modeChangeTurn};
        // Mode 0 goes to the co-processor only. The mode arrays and the master file keep their
        // values, so the next start restores the configured modes.
        const std::uint8_t rc = client->setPortMode(i, 0);
        spdlog::info("HostGatherer - Resetting Port: {}, ResultCode: {}", i, rc);
    }
    client->stop();
    connected = false;
}

// ---- the ports as the shared cycle reads them ------------------------------------------

bool HostGatherer::readPort(std::size_t index, PortData& port) {
    const int i = static_cast<int>(index);
    const bool present = client->readProcessData(i, port.input, port.vendorId, port.deviceId, port.valid);
    port.fromFailedExchange = present && client->lastReadFromFailedExchange(i);
    return present;
}

std::optional<std::vector<std::uint8_t>> HostGatherer::readIdentificationParameter(std::size_t index,
                                                                                 std::uint16_t isduIndex,
                                                                                 std::uint8_t subindex) {
    std::vector<std::uint8_t> data;
    // Nothing at all means a failed read, an empty vector a successful one without bytes;
    // identificationText tells the two apart.
    if (client->readRawParameter(static_cast<int>(index), data, isduIndex, subindex) != 0) return std::nullopt;
    return data;
}

std::vector<std::uint8_t> HostGatherer::readConditionParameter(std::size_t index, std::uint16_t isduIndex,
                                                               std::uint8_t subindex) {
    std::vector<std::uint8_t> data;
    // Failure is shown as an empty vector here, which readConditionInto rejects because it accepts
    // exactly one byte.
    if (client->readRawParameter(static_cast<int>(index), data, isduIndex, subindex) != 0) data.clear();
    return data;
}

// Returns true only when the record took over a value read back from the device. With condition 1
// in the record, writing 2 to the condition's own index leads to a reread and counts if the device
// answers 2; writing 1 again ends without a transfer. A write to any index other than the
// condition's or the system command's changes nothing.
bool HostGatherer::refreshConditionAfterWrite(DeviceRecord& r, int i, const std::vector<std::uint8_t>& data,
                                              std::uint16_t index, std::uint16_t subindex) {
    // forgetDevice clears this flag but leaves the condition's index in the record, so the index
    // means nothing until the flag has been checked.
    if (!r.conditionRead) return false;
    if (index == r.conditionIndex && subindex == r.conditionSubindex) {
        if (data.size() != 1 || data[0] == r.condition) return false;
    } else if (index != kSystemCommandIndex) {
        return false;
    }
    std::vector<std::uint8_t> reread;
    if (client->readRawParameter(i, reread, r.conditionIndex, static_cast<std::uint8_t>(r.conditionSubindex)) != 0 ||
        reread.size() != 1) {
        return false;
    }
    // After a system command the written byte is the command and not a condition, so there is
    // nothing to compare with and the value read is accepted as it is.
    const bool result = index == kSystemCommandIndex || reread[0] == data[0];
    if (result) r.condition = reread[0];
    return result;
}

// ---- DataGatherer operations ------------------------------------------------------

bool HostGatherer::isConnected() { return isRunning() && connected; }

MasterInfo HostGatherer::getMasterInfo() {
    // masterInfo is written only during construction, so it can be copied without a lock.
    MasterInfo info = masterInfo;
    // True as soon as the thread runs, even while acquire still waits for the client to start;
    // isConnected also asks for the connected flag.
    info.connected = isRunning();
    info.interval = Configuration::getInstance().getMqttInterval();
    return info;
}

// The rate follows the configured MQTT interval, so nothing can be set here; getMasterInfo reports
// the value in use.
bool HostGatherer::setInterval(std::int64_t) { return false; }

std::int64_t HostGatherer::getInterval() { return 0; }

std::vector<DeviceRecord> HostGatherer::getDevices() {
    if (!connected) return {};
    return cycle.records(kPorts);
}

DeviceRecord HostGatherer::getDevice(std::int32_t port) {
    if (port < 1 || port > kPorts || !connected) return {};
    return cycle.record(static_cast<std::size_t>(port - 1));
}

ProcessDataSnapshot HostGatherer::getProcessData(std::int32_t port) {
    if (port < 1 || port > kPorts || !connected) return {};
    return cycle.snapshot(static_cast<std::size_t>(port - 1));
}

bool HostGatherer::portUsable(std::int32_t port) const {
    // The unsigned comparison checks both ends at once: port 0 becomes 4294967295 and fails, port
    // 4 becomes 3 and passes, port 5 becomes 4 and fails.
    return connected && static_cast<std::uint32_t>(port - 1) < static_cast<std::uint32_t>(kPorts);
}

bool HostGatherer::setProcessData(std::int32_t port, const std::vector<std::uint8_t>& data, bool valid) {
    if (!portUsable(port) || data.empty()) return false;
    const std::uint8_t rc = client->writeProcessData(port - 1, data, valid);
    const bool result = rc == 0;
    // Recorded only after the co-processor accepted the bytes, so a refused write does not appear
    // as the port's output.
    if (result) cycle.setOutput(static_cast<std::size_t>(port - 1), data);
    spdlog::debug("HostGatherer set ProcessData port:{} data:{:Xspa} result:{}", port - 1, spdlog::to_hex(data), result);
    return result;
}

bool HostGatherer::readPin2(std::int32_t port, bool& value) {
    if (!portUsable(port)) return false;
    const bool result = client->readPin2(port - 1, value);
    spdlog::debug("HostGatherer get pin2 port:{} value:{}", port - 1, value);
    return result;
}

bool HostGatherer::readPin4(std::int32_t port, bool& value) {
    if (!portUsable(port)) return false;
    const bool result = client->readPin4(port - 1, value);
    spdlog::debug("HostGatherer get pin4 port:{} value:{}", port - 1, value);
    return result;
}

// The co-processor's answer decides: a pin that is no output, or a level that does
// not follow, is reported as a failed write.
bool HostGatherer::writePin2(std::int32_t port, bool value) {
    if (!portUsable(port)) return false;
    const bool result = client->writePin2(port - 1, value);
    spdlog::debug("HostGatherer set pin2 port:{} to value:{}", port - 1, value);
    return result;
}

bool HostGatherer::writePin4(std::int32_t port, bool value) {
    if (!portUsable(port)) return false;
    const bool result = client->writePin4(port - 1, value);
    spdlog::debug("HostGatherer set pin4 port:{} value:{}", port - 1, value);
    return result;
}

bool HostGatherer::setPortMode(std::int32_t port, std::uint8_t cqMode, std::uint8_t iqMode) {
    return changePortMode(port, cqMode, iqMode) == PortModeChange::Set;
}

// The order is turn, co-processor, arrays, file: a mode is remembered only once the co-processor
// has accepted it.
DataGatherer::PortModeChange HostGatherer::changePortMode(std::int32_t port, std::uint8_t cqMode,
                                                          std::uint8_t iqMode) {
    if (!portUsable(port)) return PortModeChange::Refused;
    // The client's write time-out bounds each wait: for the turn while the change
    // ahead does not move on, and for a busy port to become free.
    const std::chrono::milliseconds bound(client->getWriteTimeout());
    if (!modeChangeTurn.take(bound)) {
        spdlog::warn("HostGatherer::changePortMode() - port {} not changed: the change ahead of it held the master "
                     "for the whole bound", port - 1);
        return PortModeChange::Busy;
    }
    // Counted from the moment the turn is held, so time spent queueing does not shorten the
    // retries.
    const auto deadline = Clock::now() + bound;
    TurnHeld turn{modeChangeTurn};
    std::uint8_t rc = 0;
    while (true) {
        rc = client->setPortMode(port - 1, static_cast<IolPortMode>(cqMode | iqMode));
        spdlog::info("HostGatherer setting port to SM_MODE_IOLINK_OPERATE - Port: {},  ResultCode: {}", port - 1, rc);
        // 3: the port is busy with another request; 1: the channel still waits for
        // the answer to an earlier change. Both pass.
        if ((rc != IOL_BUSY && rc != IOL_NO_BUFFER) || stopRequested || client->coprocessorLost()) break;
        // Gives up when the next pause would reach the deadline. With a bound of 100 ms and
        // immediate answers, the tries fall at about 0, 20, 40, 60 and 80 ms, and the last one
        // returns.
        if (Clock::now() + kBusyPortRetryPause >= deadline) {
            return rc == IOL_BUSY ? PortModeChange::Busy : PortModeChange::NotAnswered;
        }
        std::this_thread::sleep_for(kBusyPortRetryPause);
    }
    if (rc == IolClient::kNotAnswered) return PortModeChange::NotAnswered;
    if (rc != 0) return PortModeChange::Refused;
    // Held through the save, so the file is written from the same pair of bytes that getPortModes
    // hands out.
    std::lock_guard lock(modeMutex);
    cqModes[port - 1] = cqMode;
    iqModes[port - 1] = iqMode;
    return saveConfig() ? PortModeChange::Set : PortModeChange::Refused;
}

bool HostGatherer::getPortModes(std::int32_t port, std::uint8_t& cqMode, std::uint8_t& iqMode) {
    if (!portUsable(port)) return false;
    // One lock for both bytes, so a caller cannot get the C/Q byte of one change with the I/Q byte
    // of another.
    std::lock_guard lock(modeMutex);
    cqMode = cqModes[port - 1];
    iqMode = iqModes[port - 1];
    return true;
}

std::vector<std::uint8_t> HostGatherer::readRawParameter(std::int32_t port, std::uint32_t index, std::uint32_t subindex) {
    // The ranges are checked before the casts narrow the numbers: index 0x10010 would otherwise
    // become 16 and read a different parameter.
    if (!portUsable(port) || index > 0xFFFF || subindex > 0xFF) return {};
    std::vector<std::uint8_t> data;
    const std::uint8_t rc = client->readRawParameter(port - 1, data, static_cast<std::uint16_t>(index),
                                                     static_cast<std::uint8_t>(subindex));
    if (rc != 0) data.clear();
    spdlog::debug("ReadParam port:{} idx:{} subidx:{} data: {:Xspa} result: {}", port - 1, index, subindex,
                  spdlog::to_hex(data), rc == 0);
    return data;
}

bool HostGatherer::writeRawParameter(std::int32_t port, const std::vector<std::uint8_t>& data, std::uint32_t index,
                                     std::uint32_t subindex) {
    if (!portUsable(port) || data.empty() || index > 0xFFFF || subindex > 0xFF) return false;
    const std::uint8_t rc = client->writeRawParameter(port - 1, data, static_cast<std::uint16_t>(index),
                                                      static_cast<std::uint8_t>(subindex));
    const bool result = rc == 0;
    bool condUpdated = false;
    if (result) {
        // The refresh works on the record that changeCondition supplies. Its outcome shows only in
        // the log line; the caller is told whether the write itself succeeded.
        condUpdated = cycle.changeCondition(static_cast<std::size_t>(port - 1), [&](DeviceRecord& r) {
            return refreshConditionAfterWrite(r, port - 1, data, static_cast<std::uint16_t>(index),
                                              static_cast<std::uint16_t>(subindex));
        });
    }
    spdlog::debug("WriteParam port:{} idx:{} subidx:{} data:{:Xspa} condUpdated:{} result:{}", port - 1, index,
                  subindex, spdlog::to_hex(data), condUpdated, result);
    return result;
}

}  // namespace veltra::qevo
