/*
 * Turns repeated reads of a master's ports into measurement, condition, connectivity and IODD
 * events, and keeps device records and process data snapshots that other threads can copy. A run
 * decodes the ports, compares what is present with what was already announced, and posts the
 * identification reads to one worker thread per port; a later run collects the outcome by its
 * ticket and merges it. Call begin before run, since without workers no device gets announced.
 * Port data, pending jobs and presence bits are used by the cycle without a lock, while records
 * and snapshots have a mutex each.
 */
#include "linkvane/core/gatherer/GathererCycle.h"

#include "linkvane/core/events/Events.h"
#include "linkvane/core/gatherer/PortCycle.h"
#include "linkvane/core/gatherer/UnitsReport.h"

#include <fmt/format.h>
#include <algorithm>
#include <spdlog/spdlog.h>

namespace veltra::qevo {

// The numbers are argument positions in log: 0 master, 1 port, 2 vendor id, 3 device id, 4 vendor
// name, 5 product name, 6 condition, 7 revision text. The last text is formatted by
// readIdentification instead, where 2 is the revision byte, printed in hex: 17 appears as 11.
const CycleTexts kHostCycleTexts{
    "Fired condition changed event for port {1} vendorId: {2}, deviceId: {3} and condition: {6}",
    "Device connected on port {1} vendor: {4}, product: {5} and condition: {6}",
    "Device got disconnected on port {1} vendorId: {2}, deviceId: {3} and iolRev: {7}",
    "Iodd available for device connected on port {1} vendor: {4}, product: {5} and condition: {6}",
    "Iodd became unavailable for device connected on port {1} vendorId: {2}, deviceId: {3} and iolRev: {7}",
    "Device at port {1} has ioLinkRev: {2:x}",
};

const CycleTexts kEipCycleTexts{
    "Master {0} fired condition changed event for port {1} vendorId: {2}, deviceId: {3} and condition: {6}",
    "Master {0} device connected on port {1} vendorId: {2}, deviceId: {3}, vendor: {4}, product: {5} and "
    "condition: {6}",
    "Master {0} device disconnected on port {1} vendorId: {2}, deviceId: {3} iolRev: {7}",
    "Master {0} iodd available for device connected on port {1} vendor: {4}, product: {5} and condition: {6}",
    "Master {0} iodd became unavailable for device connected on port {1} ",
    "Master {0} device at port {1} has ioLinkRev: {2:x}",
};

GathererCycle::GathererCycle(CycleSettings cycleSettings, std::shared_ptr<dp::event_bus> bus,
                             std::shared_ptr<DeviceDescriptions> deviceDescriptions, PortAccess& portAccess)
    : settings(std::move(cycleSettings)),
      eventBus(std::move(bus)),
      descriptions(std::move(deviceDescriptions)),
      access(portAccess) {
    // Every slot gets its numbers, also those beyond the ports in use, because records and record
    // hand out slots without looking at the port count.
    for (std::size_t i = 0; i < kMaxPorts; ++i) {
        ports[i].portIndex = static_cast<std::int32_t>(i);
        devices[i].masterNumber = static_cast<std::int32_t>(settings.masterNumber);
        devices[i].portNumber = portNumber(i);
    }
}

GathererCycle::~GathererCycle() { end(); }

// The pointer is replaced without a lock although the cycle and the workers read it, so call this
// only while no run is under way and the workers are stopped.
void GathererCycle::useDescriptions(std::shared_ptr<DeviceDescriptions> deviceDescriptions) {
    descriptions = std::move(deviceDescriptions);
}

void GathererCycle::begin(std::size_t portCount) {
    // Old workers must be joined first: they still use the shared state, and assigning over a
    // joinable std::thread would terminate the program.
    end();
    publishedConnected = 0;
    publishedIodd = 0;
    currentConnected = 0;
    currentIodd = 0;
    conditionPending = 0;
    pending = {};
    for (std::size_t i = 0; i < std::min({portCount, settings.ports, kMaxPorts}); ++i) {
        workers[i] = std::make_unique<Worker>();
        workers[i]->thread = std::thread(&GathererCycle::work, this, i);
    }
}

void GathererCycle::end() {
    // All workers are told to stop before the first is joined, so their last device reads run out
    // side by side rather than one after another. A worker in the middle of a job finishes it
    // before it sees the flag.
    for (auto& worker : workers) {
        if (!worker) continue;
        {
            std::lock_guard lock(worker->mutex);
            worker->stop = true;
        }
        worker->wake.notify_one();
    }
    for (auto& worker : workers) {
        if (worker && worker->thread.joinable()) worker->thread.join();
        worker.reset();
    }
}

void GathererCycle::run(std::size_t portCount, bool publish, bool portsReadable) {
    const std::size_t count = std::min(portCount, std::min(settings.ports, kMaxPorts));
    // When the ports could not be read, the presence bits keep their last values, so a failed read
    // of the master does not look like every device being unplugged. The steps below still run and
    // collect finished worker outcomes.
    if (portsReadable && count > 0) {
        currentConnected = 0;
        currentIodd = 0;
        processPorts(count, publish);
    }
    // The order matters: an IODD is announced only for a device already announced, and a condition
    // retry needs both announcements. A device announced in this run can therefore have its IODD
    // job posted in the same run.
    fireConnectivityEvents(count);
    fireIoddEvents(count);
    retryConditionReads(count);
}

std::shared_ptr<const DeviceDescription> GathererCycle::describe(const PortData& port) {
    return descriptions ? descriptions->find(port.vendorId, port.deviceId, port.revisionId) : nullptr;
}

void GathererCycle::processPorts(std::size_t count, bool publish) {
    // One time stamp serves all ports of a cycle, so their measurements can be matched.
    const std::int64_t t = nowNanoseconds();
    for (std::size_t i = 0; i < count; ++i) {
        // Port i owns bit i in all the presence masks, so index 2 is mask 4.
        const std::uint32_t bit = 1u << i;
        PortData& pd = ports[i];
        if (!access.readPort(i, pd)) {
            currentConnected &= ~bit;
            std::lock_guard lock(snapshotMutex);
            clearSnapshot(snapshots[i]);
            continue;
        }
        currentConnected |= bit;
        if (pd.fromFailedExchange) {
            continue;  // still connected; a lost master is told by the reads that follow
        }
        pd.timestamp = t;
        bool conditionRead = false;
        std::uint8_t condition = 0;
        {
            // The condition is copied out so that decoding does not hold up the workers and
            // readers that need recordsMutex.
            std::lock_guard lock(recordsMutex);
            conditionRead = devices[i].conditionRead;
            condition = devices[i].condition;
        }
        const auto description = describe(pd);
        if (description) {
            currentIodd |= bit;
            decodeWithDescription(pd, [&](const std::vector<std::uint8_t>& input) {
                return description->decodeProcessData(input, condition);
            });
        } else {
            useRawValues(pd);
        }

        std::lock_guard lock(snapshotMutex);
        ProcessDataSnapshot& s = snapshots[i];
        copyToSnapshot(pd, s);
        // Without the condition the values may be decoded the wrong way, so neither the condition
        // event nor the measurement goes out. The pending bit stays set, and the snapshot is
        // marked as not known until a read succeeds.
        if (description && description->conditionInfo().usable && !conditionRead) {
            s.conditionKnown = false;
            spdlog::warn("Skipping cycle on port {}. Condition variable needed, but not yet read.", portNumber(i));
            continue;
        }
        s.conditionKnown = true;
        // This takes recordsMutex while snapshotMutex is held; code that needs both must lock them
        // in this order or risk a deadlock.
        fireConditionEvent(i);
        if (publish) eventBus->fire_event(MeasurementEvent{settings.masterName, portNumber(i), pd.valid, pd.timestamp, pd.values});
    }
}

void GathererCycle::log(const char* text, std::size_t i, std::uint16_t vendorId, std::uint32_t deviceId,
                        const DeviceRecord& r) {
    spdlog::info("{}", fmt::format(fmt::runtime(text), settings.masterNumber, portNumber(i), vendorId, deviceId,
                                   r.vendorName, r.productName, r.condition, r.ioLinkRevision));
}

// Fires at most once for each time merge marks the port. The bit is cleared under recordsMutex,
// the lock merge holds when setting it, so a new mark cannot slip in between the event and the
// clearing.
void GathererCycle::fireConditionEvent(std::size_t i) {
    const std::uint32_t bit = 1u << i;
    if (!(conditionPending.load() & bit)) return;
    std::lock_guard lock(recordsMutex);
    const DeviceRecord& r = devices[i];
    eventBus->fire_event(ConditionEvent{settings.masterName, portNumber(i), r.condition, r.vendorId, r.deviceId,
                                        r.ioLinkRevision, ports[i].timestamp, ports[i].units});
    conditionPending.fetch_and(~bit);
    log(settings.texts.conditionFired, i, r.vendorId, r.deviceId, r);
}

// A device that came is announced once its identification (and condition read)
// has finished on its worker; one that went is announced at once.
void GathererCycle::fireConnectivityEvents(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t bit = 1u << i;
        const bool now = currentConnected & bit;
        const bool announced = publishedConnected & bit;
        PortData& pd = ports[i];
        if (now && !announced) {
            Pending& p = pending[i];
            // Another device took the port while the last one was being identified.
            if (p.purpose != Purpose::None && (p.vendorId != pd.vendorId || p.deviceId != pd.deviceId)) cancel(i);
            // The first run that sees the device only posts the job; the following runs come back
            // here until its outcome is there.
            if (p.purpose != Purpose::Connect) {
                cancel(i);
                post(i, Purpose::Connect, true);
                continue;
            }
            // finished merges the outcome and locks recordsMutex itself, so the lock below may
            // only be taken after it returns.
            if (!finished(i, Purpose::Connect)) continue;
            std::lock_guard lock(recordsMutex);
            DeviceRecord& r = devices[i];
            eventBus->fire_event(ConnectivityEvent{settings.masterName, portNumber(i), kConnected, pd.vendorId,
                                                   pd.deviceId, r.ioLinkRevision, r.condition, pd.timestamp});
            log(settings.texts.connected, i, pd.vendorId, pd.deviceId, r);
            r.ioddAvailable = pd.ioddAvailable;
            r.vendorId = pd.vendorId;
            r.deviceId = pd.deviceId;
            publishedConnected |= bit;
        } else if (!now && announced) {
            // Any job still open for the port concerns the device that has gone, so its outcome
            // must not reach the record.
            cancel(i);
            std::lock_guard lock(recordsMutex);
            DeviceRecord& r = devices[i];
            eventBus->fire_event(ConnectivityEvent{settings.masterName, portNumber(i), kDisconnected, r.vendorId,
                                                   r.deviceId, r.ioLinkRevision, r.condition, pd.timestamp});
            forgetDevice(r, pd);
            log(settings.texts.disconnected, i, r.vendorId, r.deviceId, r);
            publishedConnected &= ~bit;
        } else if (!now) {
            cancel(i);  // gone before it was announced
        }
    }
}

void GathererCycle::fireIoddEvents(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t bit = 1u << i;
        const bool now = currentIodd & bit;
        const bool announced = publishedIodd & bit;
        if (now && !announced) {
            // The device itself is announced first.
            if (!(publishedConnected & bit)) continue;
            // The identification is read again for the IODD, this time together with the condition
            // variable the description names.
            if (pending[i].purpose != Purpose::Iodd) {
                cancel(i);
                post(i, Purpose::Iodd, true);
                continue;
            }
            if (!finished(i, Purpose::Iodd)) continue;
            announceIodd(i, true);
        } else if (!now && announced) {
            // A Connect job is spared because the announcement of the device itself still waits
            // for it.
            if (pending[i].purpose != Purpose::Connect) cancel(i);
            announceIodd(i, false);
        } else if (!now && pending[i].purpose == Purpose::Iodd) {
            // The description vanished before it was announced, so there is nothing to take back.
            cancel(i);
        }
    }
}

void GathererCycle::announceIodd(std::size_t i, bool available) {
    const PortData& pd = ports[i];
    std::lock_guard lock(recordsMutex);
    DeviceRecord& r = devices[i];
    r.ioddAvailable = available;
    eventBus->fire_event(IoddEvent{settings.masterName, portNumber(i), r.condition, static_cast<std::uint8_t>(available ? 1 : 0), r.vendorId,
                                   r.deviceId, r.ioLinkRevision, pd.timestamp});
    log(available ? settings.texts.ioddAvailable : settings.texts.ioddGone, i, r.vendorId, r.deviceId, r);
    r.vendorId = pd.vendorId;
    r.deviceId = pd.deviceId;
    if (available) publishedIodd |= 1u << i;
    else publishedIodd &= ~(1u << i);
}

// A condition read that failed keeps the port's measurements back; it is tried
// again now and then rather than only when the device is plugged in anew.
void GathererCycle::retryConditionReads(std::size_t count) {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t bit = 1u << i;
        Pending& p = pending[i];
        // The result of finished is not needed: if the outcome has arrived it is already merged,
        // and if not the next run asks again.
        if (p.purpose == Purpose::Condition) {
            finished(i, Purpose::Condition);
            continue;
        }
        if (!(publishedConnected & currentConnected & bit) || !(publishedIodd & currentIodd & bit) ||
            p.purpose != Purpose::None || now < p.conditionRetryDue) {
            continue;
        }
        {
            std::lock_guard lock(recordsMutex);
            if (devices[i].conditionRead) continue;
        }
        const auto description = describe(ports[i]);
        if (!description || !description->conditionInfo().usable) continue;
        // The next try is set when the job is posted, not when it ends, so a failed read is
        // repeated no sooner than one period after its start.
        p.conditionRetryDue = now + settings.conditionRetryPeriod;
        post(i, Purpose::Condition, false);
    }
}

// ---- the identification workers -------------------------------------------------

void GathererCycle::post(std::size_t i, Purpose purpose, bool withIdentification) {
    Worker* worker = workers[i].get();
    if (!worker) return;
    Pending& p = pending[i];
    p.purpose = purpose;
    p.ticket = nextTicket++;
    p.vendorId = ports[i].vendorId;
    p.deviceId = ports[i].deviceId;
    // Connect and Iodd jobs may read the condition too, so the first separate retry waits a full
    // period after them.
    if (purpose != Purpose::Condition) p.conditionRetryDue = Clock::now() + settings.conditionRetryPeriod;
    {
        std::lock_guard lock(worker->mutex);
        worker->job = Job{p.ticket, withIdentification, ports[i].vendorId, ports[i].deviceId, ports[i].revisionId};
    }
    worker->wake.notify_one();
}

// Does not interrupt a read in progress. That outcome may still be stored later, but its ticket no
// longer matches, so finished leaves it alone.
void GathererCycle::cancel(std::size_t i) {
    Pending& p = pending[i];
    if (p.purpose == Purpose::None) return;
    p.purpose = Purpose::None;
    p.ticket = 0;
    if (Worker* worker = workers[i].get()) {
        std::lock_guard lock(worker->mutex);
        worker->job.reset();
        worker->outcome.reset();
    }
}

bool GathererCycle::finished(std::size_t i, Purpose purpose) {
    Pending& p = pending[i];
    Worker* worker = workers[i].get();
    if (p.purpose != purpose || !worker) return false;
    std::optional<Outcome> outcome;
    {
        std::lock_guard lock(worker->mutex);
        // An outcome with another ticket stems from a cancelled or replaced job. With ticket 8
        // pending, one carrying 7 is passed over until the worker overwrites it.
        if (!worker->outcome || worker->outcome->ticket != p.ticket) return false;
        outcome = std::move(worker->outcome);
        // A moved-from optional still holds a value, so without the reset the emptied outcome
        // would look like a new one.
        worker->outcome.reset();
    }
    p.purpose = Purpose::None;
    p.ticket = 0;
    merge(i, *outcome);
    return true;
}

// Identification owns the revision and the texts; the condition only when no
// parameter write changed it while the worker was reading. Whatever has to be
// reported once a device is identified is reported from here.
void GathererCycle::merge(std::size_t i, const Outcome& outcome) {
    std::lock_guard lock(recordsMutex);
    DeviceRecord& r = devices[i];
    if (outcome.withIdentification) {
        // describe looks up by this revision, so the byte just read can decide whether a
        // description is found.
        ports[i].revisionId = outcome.revisionId;
        r.ioLinkRevision = outcome.record.ioLinkRevision;
        for (const auto& text : kIdentificationTexts) r.*(text.field) = outcome.record.*(text.field);
    }
    // The version was noted when the worker copied the record. If it noted 3 and the count is now
    // 4, the condition it read is out of date and only the identification above is kept.
    if (conditionVersion[i] != outcome.conditionVersion) return;
    r.conditionRead = outcome.record.conditionRead;
    r.condition = outcome.record.condition;
    r.conditionIndex = outcome.record.conditionIndex;
    r.conditionSubindex = outcome.record.conditionSubindex;
    if (outcome.conditionTaken) conditionPending.fetch_or(1u << i);
}

void GathererCycle::work(std::size_t i) {
    Worker& worker = *workers[i];
    while (true) {
        Job job;
        {
            // The lock covers only the hand-over of the job, so the cycle can post or cancel while
            // the device is being read. Stop wins over a waiting job.
            std::unique_lock lock(worker.mutex);
            worker.wake.wait(lock, [&] { return worker.stop || worker.job; });
            if (worker.stop) return;
            job = *worker.job;
            worker.job.reset();
        }
        Outcome outcome;
        try {
            outcome = identify(i, job);
        } catch (const std::exception& error) {
            spdlog::error("{}: identification of port {} failed: {}", settings.masterName, portNumber(i), error.what());
            // The device is announced all the same, with the record as it was.
            outcome = Outcome{};
            outcome.ticket = job.ticket;
            outcome.revisionId = job.revisionId;
            // The highest possible number matches no version reached by counting, so merge leaves
            // the condition fields as they are.
            outcome.conditionVersion = ~std::uint64_t{0};
        }
        std::lock_guard lock(worker.mutex);
        // A job posted meanwhile supersedes this one.
        if (!worker.job) worker.outcome = std::move(outcome);
    }
}

GathererCycle::Outcome GathererCycle::identify(std::size_t i, const Job& job) {
    Outcome outcome;
    outcome.ticket = job.ticket;
    outcome.withIdentification = job.withIdentification;
    outcome.revisionId = job.revisionId;
    {
        std::lock_guard lock(recordsMutex);
        // The worker fills a private copy and reads the device without a lock. Record and version
        // are copied under the same lock, so the version belongs to exactly this condition.
        outcome.record = devices[i];
        outcome.conditionVersion = conditionVersion[i];
    }
    if (job.withIdentification) readIdentification(i, outcome.record, outcome.revisionId);
    // The lookup uses the ids stored in the job, not ports[i], which the cycle may be changing at
    // this moment, and the revision that readIdentification may just have replaced.
    PortData device;
    device.vendorId = job.vendorId;
    device.deviceId = job.deviceId;
    device.revisionId = outcome.revisionId;
    if (const auto description = describe(device)) {
        const auto read = [&](std::uint16_t index, std::uint16_t subindex) {
            return access.readConditionParameter(i, index, static_cast<std::uint8_t>(subindex));
        };
        // Also true for a device without a usable condition variable: its units report is due.
        outcome.conditionTaken = readConditionForUnitsReport(outcome.record, description->conditionInfo(), read);
    }
    return outcome;
}

void GathererCycle::readIdentification(std::size_t i, DeviceRecord& record, std::uint8_t& revisionId) {
    const auto revision = access.readIdentificationParameter(i, kRevisionIdIndex, kRevisionIdSubindex);
    // Any answer other than a single byte leaves the revision from the job and the revision text
    // in force.
    if (revision && revision->size() == 1) {
        revisionId = (*revision)[0];
        record.ioLinkRevision = ioLinkRevisionText(revisionId);
        spdlog::info("{}", fmt::format(fmt::runtime(settings.texts.revision), settings.masterNumber, i, revisionId));
    }
    for (const auto& text : kIdentificationTexts) {
        auto bytes = access.readIdentificationParameter(i, text.index, 0);
        record.*(text.field) = identificationText(i, text.index, 0, bytes, [&](const std::vector<std::uint8_t>& data) {
            return descriptions ? descriptions->decodeIdentificationText(text.index, 0, data) : std::nullopt;
        });
    }
}

// ---- the REST side -------------------------------------------------------------------

std::vector<DeviceRecord> GathererCycle::records(std::size_t count) {
    // The caller gets copies, so it can use them after the lock is gone. A count above kMaxPorts
    // is cut to it.
    std::lock_guard lock(recordsMutex);
    return {devices.begin(), devices.begin() + static_cast<std::ptrdiff_t>(std::min(count, kMaxPorts))};
}

// The index is not checked here or in snapshot and setOutput; the caller must keep it within the
// port slots.
DeviceRecord GathererCycle::record(std::size_t index) {
    std::lock_guard lock(recordsMutex);
    return devices[index];
}

ProcessDataSnapshot GathererCycle::snapshot(std::size_t index) {
    std::lock_guard lock(snapshotMutex);
    return snapshots[index];
}

// Only the copy shown in the snapshot changes; nothing is sent to the device from here.
void GathererCycle::setOutput(std::size_t index, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(snapshotMutex);
    snapshots[index].output = data;
}

}  // namespace veltra::qevo
