#include "linkvane/core/gatherer/HostGatherer.h"

#include "linkvane/core/config/Configuration.h"
#include "linkvane/core/events/Events.h"
#include "linkvane/core/gatherer/MasterFiles.h"
#include "linkvane/core/gatherer/PortCycle.h"
#include "linkvane/iodd/Decoding.h"
#include "linkvane/iodd/Iodd.h"
#include "linkvane/iodd/IoddStore.h"

#include <spdlog/fmt/bin_to_hex.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <pthread.h>
#include <thread>

namespace veltra::qevo {
namespace {

using namespace std::chrono_literals;

constexpr int kPorts = 4;
constexpr std::uint16_t kSystemCommandIndex = 2;
constexpr auto kConditionRetryPeriod = 5s;

}  // namespace

HostGatherer::HostGatherer(std::uint32_t id, std::shared_ptr<dp::event_bus> eventBus, std::string configDir)
    : HostGatherer(id, std::move(eventBus), std::move(configDir), std::make_shared<IolClient>(), false) {}

HostGatherer::HostGatherer(std::uint32_t id, std::shared_ptr<dp::event_bus> eventBus, std::string configDir,
                           std::shared_ptr<IolClient> ioClient, bool isConnected)
    : DataGatherer(id, std::move(eventBus), std::move(configDir)), connected(isConnected), client(std::move(ioClient)) {
    for (int i = 0; i < kPorts; ++i) {
        ports[i].portIndex = i;
        devices[i].masterNumber = static_cast<std::int32_t>(id);
        devices[i].portNumber = i + 1;
    }
    masterInfo = defaultMasterInfo;
    loadProductInfo();
}

HostGatherer::~HostGatherer() {
    // The thread uses every member: it must have ended before they go.
    if (isRunning()) join();
}

void HostGatherer::loadProductInfo() {
    const std::string path = Configuration::getInstance().getProductInfoPath();
    try {
        std::ifstream in(path);
        if (!in) throw std::runtime_error("cannot open " + path);
        const nlohmann::json info = nlohmann::json::parse(in);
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
    HostPortModes modes;
    for (int i = 0; i < kPorts; ++i) modes[i] = {cqModes[i], iqModes[i]};
    const bool ok = loadHostMasterFile(configPath, modes);
    for (int i = 0; i < kPorts; ++i) {
        cqModes[i] = modes[i].cqMode;
        iqModes[i] = modes[i].iqMode;
    }
    return ok;
}

bool HostGatherer::saveConfig() {
    HostPortModes modes;
    for (int i = 0; i < kPorts; ++i) modes[i] = {cqModes[i], iqModes[i]};
    return saveHostMasterFile(configPath, modes);
}

// ---- the loop -------------------------------------------------------------------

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
    publishedConnected = 0;
    publishedIodd = 0;
    conditionPending = 0;
    finishing = false;
    client->setCancelCheck([this] { return stopRequested.load() && !finishing.load(); });

    // A co-processor that never becomes ready must not hold a stopping program.
    while (!client->start()) {
        if (stopRequested) return;
        std::this_thread::sleep_for(100ms);
    }
    spdlog::info("STM FirmwareRevision = {}", client->getFirmwareRevision());
    if (!loadConfig()) spdlog::warn("HostGatherer could not load its config");
    for (int i = 0; i < kPorts; ++i) {
        std::uint8_t mode = 0;
        {
            std::lock_guard lock(modeMutex);
            mode = static_cast<std::uint8_t>(cqModes[i] | iqModes[i]);
        }
        const std::uint8_t rc = client->setPortMode(i, mode);
        spdlog::info("HostGatherer - Setting port to IOLINK_OPERATE - Port: {},  ResultCode: {}", i, rc);
    }
    connected = true;

    // Elapsed time comes from the monotonic clock: a step of the wall clock neither
    // stalls nor hurries the cycles.
    CyclePacer pacer(Clock::now());
    while (!stopRequested) {
        const auto now = Clock::now();
        // Whatever is configured, the loop never spins without pause.
        const std::int64_t interval = std::max(Configuration::getInstance().getMqttInterval(), kMinimumIntervalMs);
        try {
            switch (pacer.next(now, interval)) {
            case CyclePacer::Step::Publish: cycle(true); break;
            case CyclePacer::Step::Silent: cycle(false); break;
            case CyclePacer::Step::Pause: std::this_thread::sleep_for(CyclePacer::kPause); break;
            }
        } catch (const std::exception& error) {
            // One bad pass (a decoder or a handler that threw) must not end acquisition for every port.
            spdlog::error("HostGatherer::run() - Exception in cycle: {}", error.what());
        }
    }

    finishing = true;
    for (int i = 0; i < kPorts; ++i) {
        const std::uint8_t rc = client->setPortMode(i, 0);
        spdlog::info("HostGatherer - Resetting Port: {}, ResultCode: {}", i, rc);
    }
    client->stop();
    connected = false;
}

void HostGatherer::cycle(bool publish) {
    currentConnected = 0;
    changedConnected = 0;
    currentIodd = 0;
    changedIodd = 0;
    processPorts(publish);
    fireConnectivityEvents();
    fireIoddEvents();
    retryConditionReads();
    publishedConnected = currentConnected;
    publishedIodd = currentIodd;
}

std::shared_ptr<const Iodd::Iodd_t> HostGatherer::findIodd(int i) const {
    Iodd::IoddStore& store = ioddStore ? *ioddStore : Iodd::IoddStore::getInstance();
    return store.getIodd(ports[i].vendorId, ports[i].deviceId, ports[i].revisionId);
}

void HostGatherer::processPorts(bool publish) {
    const std::int64_t t = nowNanoseconds();
    for (int i = 0; i < kPorts; ++i) {
        const std::uint32_t bit = 1u << i;
        PortData& pd = ports[i];
        if (!client->readProcessData(i, pd.input, pd.vendorId, pd.deviceId, pd.valid)) {
            currentConnected &= ~bit;
            std::lock_guard lock(snapshotMutex);
            clearSnapshot(snapshots[i]);
            continue;
        }
        currentConnected |= bit;
        pd.timestamp = t;
        const auto iodd = findIodd(i);
        bool conditionNeeded = false;
        if (iodd) {
            currentIodd |= bit;
            std::uint8_t condition = 0;
            {
                std::lock_guard lock(recordsMutex);
                condition = devices[i].condition;
            }
            decodeWithDescription(pd, [&](const std::vector<std::uint8_t>& input) {
                return Iodd::decodeProcessData(input.data(), input.size(), *iodd, condition);
            });
            conditionNeeded = Iodd::getConditionInfo(*iodd).usable;
        } else {
            currentIodd &= ~bit;
            useRawValues(pd);
        }

        std::lock_guard lock(snapshotMutex);
        ProcessDataSnapshot& s = snapshots[i];
        copyToSnapshot(pd, s);
        bool conditionRead = true;
        if (conditionNeeded) {
            std::lock_guard records(recordsMutex);
            conditionRead = devices[i].conditionRead;
        }
        if (!conditionRead) {
            s.conditionKnown = false;
            spdlog::warn("Skipping cycle on port {}. Condition variable needed, but not yet read.", i + 1);
            continue;
        }
        s.conditionKnown = true;
        fireConditionEvent(i);
        if (publish) eventBus->fire_event(MeasurementEvent{name, i + 1, pd.valid, pd.timestamp, pd.values});
    }
}

void HostGatherer::fireConditionEvent(int i) {
    const std::uint32_t bit = 1u << i;
    if (!(conditionPending.load() & bit)) return;
    std::lock_guard lock(recordsMutex);
    const DeviceRecord& r = devices[i];
    eventBus->fire_event(
        ConditionEvent{name, i + 1, r.condition, r.vendorId, r.deviceId, r.ioLinkRevision, ports[i].timestamp, ports[i].units});
    conditionPending.fetch_and(~bit);
    spdlog::info("Fired condition changed event for port {} vendorId: {}, deviceId: {} and condition: {}", i + 1,
                 r.vendorId, r.deviceId, r.condition);
}

template <typename Apply>
void HostGatherer::identifyThen(int i, bool withIdentification, Apply apply) {
    DeviceRecord work;
    {
        std::lock_guard lock(recordsMutex);
        work = devices[i];
    }
    // Up to 14 ISDU transfers: REST reads of the records must not wait for them.
    if (withIdentification) readIdentification(i, work);
    readCondition(i, work);
    std::lock_guard lock(recordsMutex);
    DeviceRecord& r = devices[i];
    r.ioLinkRevision = work.ioLinkRevision;
    for (const auto& text : kIdentificationTexts) r.*(text.field) = work.*(text.field);
    r.conditionRead = work.conditionRead;
    r.condition = work.condition;
    r.conditionIndex = work.conditionIndex;
    r.conditionSubindex = work.conditionSubindex;
    apply(r);
}

void HostGatherer::fireConnectivityEvents() {
    changedConnected = currentConnected ^ publishedConnected.load();
    if (changedConnected == 0) return;
    for (int i = 0; i < kPorts; ++i) {
        const std::uint32_t bit = 1u << i;
        if (!(changedConnected & bit)) continue;
        PortData& pd = ports[i];
        if (currentConnected & bit) {
            identifyThen(i, true, [&](DeviceRecord& r) {
                eventBus->fire_event(ConnectivityEvent{name, i + 1, kConnected, pd.vendorId, pd.deviceId,
                                                       r.ioLinkRevision, r.condition, pd.timestamp});
                spdlog::info("Device connected on port {} vendor: {}, product: {} and condition: {}", i + 1,
                             r.vendorName, r.productName, r.condition);
                r.ioddAvailable = pd.ioddAvailable;
                r.vendorId = pd.vendorId;
                r.deviceId = pd.deviceId;
            });
        } else {
            std::lock_guard lock(recordsMutex);
            DeviceRecord& r = devices[i];
            eventBus->fire_event(ConnectivityEvent{name, i + 1, kDisconnected, r.vendorId, r.deviceId,
                                                   r.ioLinkRevision, r.condition, pd.timestamp});
            forgetDevice(r, pd);
            spdlog::info("Device got disconnected on port {} vendorId: {}, deviceId: {} and iolRev: {}", i + 1,
                         r.vendorId, r.deviceId, r.ioLinkRevision);
        }
    }
}

void HostGatherer::fireIoddEvents() {
    changedIodd = currentIodd ^ publishedIodd.load();
    if (changedIodd == 0) return;
    for (int i = 0; i < kPorts; ++i) {
        const std::uint32_t bit = 1u << i;
        if (!(changedIodd & bit)) continue;
        PortData& pd = ports[i];
        auto copyIds = [&](DeviceRecord& r) {
            r.vendorId = pd.vendorId;
            r.deviceId = pd.deviceId;
        };
        if (currentIodd & bit) {
            identifyThen(i, true, [&](DeviceRecord& r) {
                r.ioddAvailable = true;
                eventBus->fire_event(
                    IoddEvent{name, i + 1, r.condition, 1, r.vendorId, r.deviceId, r.ioLinkRevision, pd.timestamp});
                spdlog::info("Iodd available for device connected on port {} vendor: {}, product: {} and condition: {}",
                             i + 1, r.vendorName, r.productName, r.condition);
                copyIds(r);
            });
        } else {
            std::lock_guard lock(recordsMutex);
            DeviceRecord& r = devices[i];
            r.ioddAvailable = false;
            eventBus->fire_event(
                IoddEvent{name, i + 1, r.condition, 0, r.vendorId, r.deviceId, r.ioLinkRevision, pd.timestamp});
            spdlog::info("Iodd became unavailable for device connected on port {} vendorId: {}, deviceId: {} and iolRev: {}",
                         i + 1, r.vendorId, r.deviceId, r.ioLinkRevision);
            copyIds(r);
        }
    }
}

// A condition read that failed keeps the port's measurements back; try it again now and
// then rather than waiting for the device to be plugged in anew.
void HostGatherer::retryConditionReads() {
    const auto now = Clock::now();
    for (int i = 0; i < kPorts; ++i) {
        const std::uint32_t bit = 1u << i;
        if (!(currentConnected & bit) || !(currentIodd & bit) || now < conditionRetryDue[i]) continue;
        bool read = true;
        {
            std::lock_guard lock(recordsMutex);
            read = devices[i].conditionRead;
        }
        if (read) continue;
        const auto iodd = findIodd(i);
        if (!iodd || !Iodd::getConditionInfo(*iodd).usable) continue;
        conditionRetryDue[i] = now + kConditionRetryPeriod;
        identifyThen(i, false, [](DeviceRecord&) {});
    }
}

void HostGatherer::readIdentification(int i, DeviceRecord& record) {
    std::vector<std::uint8_t> data;
    if (client->readRawParameter(i, data, kRevisionIdIndex, kRevisionIdSubindex) == 0 && data.size() == 1) {
        ports[i].revisionId = data[0];
        record.ioLinkRevision = ioLinkRevisionText(data[0]);
        spdlog::info("Device at port {} has ioLinkRev: {:x}", i, data[0]);
    }
    for (const auto& text : kIdentificationTexts) record.*(text.field) = readStringParameter(i, text.index, 0);
}

std::string HostGatherer::readStringParameter(int i, std::uint16_t index, std::uint16_t subindex) {
    std::optional<std::vector<std::uint8_t>> bytes(std::in_place);
    if (client->readRawParameter(i, *bytes, index, static_cast<std::uint8_t>(subindex)) != 0) bytes.reset();
    return identificationText(static_cast<std::size_t>(i), index, subindex, bytes,
                              [&](const std::vector<std::uint8_t>& data) {
                                  return standardIdentificationText(index, subindex, data);
                              });
}

void HostGatherer::readCondition(int i, DeviceRecord& record) {
    const auto iodd = findIodd(i);
    if (!iodd) return;
    const auto read = [&](std::uint16_t index, std::uint16_t subindex) {
        std::vector<std::uint8_t> data;
        if (client->readRawParameter(i, data, index, static_cast<std::uint8_t>(subindex)) != 0) data.clear();
        return data;
    };
    if (readConditionInto(record, Iodd::getConditionInfo(*iodd), read)) conditionPending.fetch_or(1u << i);
}

bool HostGatherer::refreshConditionAfterWrite(int i, const std::vector<std::uint8_t>& data, std::uint16_t index,
                                              std::uint16_t subindex) {
    DeviceRecord& r = devices[i];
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
    const bool result = index == kSystemCommandIndex || reread[0] == data[0];
    if (result) r.condition = reread[0];
    return result;
}

// ---- DataGatherer operations ------------------------------------------------------

bool HostGatherer::isConnected() { return isRunning() && connected; }

MasterInfo HostGatherer::getMasterInfo() {
    MasterInfo info = masterInfo;
    info.connected = isRunning();
    info.interval = Configuration::getInstance().getMqttInterval();
    return info;
}

bool HostGatherer::setInterval(std::int64_t) { return false; }

std::int64_t HostGatherer::getInterval() { return 0; }

std::vector<DeviceRecord> HostGatherer::getDevices() {
    if (!connected) return {};
    std::lock_guard lock(recordsMutex);
    return {devices.begin(), devices.end()};
}

DeviceRecord HostGatherer::getDevice(std::int32_t port) {
    if (port < 1 || port > kPorts || !connected) return {};
    std::lock_guard lock(recordsMutex);
    return devices[port - 1];
}

ProcessDataSnapshot HostGatherer::getProcessData(std::int32_t port) {
    if (port < 1 || port > kPorts || !connected) return {};
    std::lock_guard lock(snapshotMutex);
    return snapshots[port - 1];
}

bool HostGatherer::portUsable(std::int32_t port) const {
    return connected && static_cast<std::uint32_t>(port - 1) < static_cast<std::uint32_t>(kPorts);
}

bool HostGatherer::setProcessData(std::int32_t port, const std::vector<std::uint8_t>& data, bool valid) {
    if (!portUsable(port) || data.empty()) return false;
    const std::uint8_t rc = client->writeProcessData(port - 1, data, valid);
    const bool result = rc == 0;
    if (result) {
        std::lock_guard lock(snapshotMutex);
        snapshots[port - 1].output = data;
    }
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
    if (!portUsable(port)) return false;
    const std::uint8_t rc = client->setPortMode(port - 1, static_cast<IolPortMode>(cqMode | iqMode));
    spdlog::info("HostGatherer setting port to SM_MODE_IOLINK_OPERATE - Port: {},  ResultCode: {}", port - 1, rc);
    if (rc != 0) return false;
    std::lock_guard lock(modeMutex);
    cqModes[port - 1] = cqMode;
    iqModes[port - 1] = iqMode;
    return saveConfig();
}

bool HostGatherer::getPortModes(std::int32_t port, std::uint8_t& cqMode, std::uint8_t& iqMode) {
    if (!portUsable(port)) return false;
    std::lock_guard lock(modeMutex);
    cqMode = cqModes[port - 1];
    iqMode = iqModes[port - 1];
    return true;
}

std::vector<std::uint8_t> HostGatherer::readRawParameter(std::int32_t port, std::uint32_t index, std::uint32_t subindex) {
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
        std::lock_guard lock(recordsMutex);
        condUpdated = refreshConditionAfterWrite(port - 1, data, static_cast<std::uint16_t>(index),
                                                 static_cast<std::uint16_t>(subindex));
        if (condUpdated) conditionPending.fetch_or(1u << (port - 1));
    }
    spdlog::debug("WriteParam port:{} idx:{} subidx:{} data:{:Xspa} condUpdated:{} result:{}", port - 1, index,
                  subindex, spdlog::to_hex(data), condUpdated, result);
    return result;
}

}  // namespace veltra::qevo
