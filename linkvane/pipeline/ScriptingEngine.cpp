/*
 * Passes device measurements through their scripts and publishes the results on the bus. Bus
 * handlers and REST calls leave work in queues; run() takes it up in passes, installing scripts
 * with applyScriptUpdates() and then moving measurements with processEvents(). A pass lends a
 * device's worker to a DeviceBatch on its own thread, and collectBatches() takes both back in this
 * or a later pass. `scripts` and the batch containers belong to the thread making the passes and
 * have no lock; queueMutex, updateMutex and disabledMutex guard what other threads share. Where
 * locks nest, updateMutex is the outer one.
 */
#include "linkvane/pipeline/ScriptingEngine.h"

#include "linkvane/core/config/DeviceAlias.h"
#include "common/text/QuotedText.h"
#include "linkvane/pipeline/SelectorTypes.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

namespace veltra::qevo {

namespace {

// A null and an empty object or array mean no units; any other value, even an empty string, counts
// as units.
bool unitsEmpty(const nlohmann::json& units) {
    return units.is_null() || ((units.is_object() || units.is_array()) && units.empty());
}

void pause(std::int32_t milliseconds) {
    if (milliseconds > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

// Wakes the engine's thread when the producer that declared it is done,
// after the queue lock (declared after it) is released.
struct WakeOnExit {
    std::condition_variable& wake;
    ~WakeOnExit() { wake.notify_one(); }
};

// An idle engine waits for work instead of passing over empty queues every
// 10 ms; it still looks round this often.
constexpr auto kIdleWaitLimit = std::chrono::seconds(1);

}  // namespace

ScriptingSettings ScriptingSettings::fromEnvironment() {
    ScriptingSettings settings;
    if (const char* megabytes = std::getenv("LINKVANE_SCRIPT_MEMORY_MB"); megabytes != nullptr) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(megabytes, &end, 10);
        // Rejects text without digits, text with a tail such as "64MB", and 0. "256" passes and
        // gives 268435456 bytes.
        if (end != megabytes && *end == '\0' && value > 0) {
            settings.totalWorkerMemoryBytes = static_cast<std::size_t>(value) * 1024u * 1024u;
        } else {
            spdlog::warn("LINKVANE_SCRIPT_MEMORY_MB='{}' is not a number of megabytes; using {} MiB", megabytes,
                         settings.totalWorkerMemoryBytes >> 20);
        }
    }
    return settings;
}

ScriptingEngine::ScriptingEngine(std::shared_ptr<dp::event_bus> bus, std::string directory, LuaLimits luaLimits,
                                 ScriptingSettings scriptingSettings)
    : eventBus(std::move(bus)), store(std::move(directory)), limits(luaLimits),
      settings(std::move(scriptingSettings)) {
    store.repair();
    // Handlers are registered last, when every member they use is built: an event may arrive on
    // another thread from then on, and waits in its queue until run() starts.
    registrations.push_back(eventBus->register_handler<FilteredMeasurementEvent>(
        this, &ScriptingEngine::onFilteredMeasurementEvent));
    registrations.push_back(
        eventBus->register_handler<ConnectivityEvent>(this, &ScriptingEngine::onConnectivityEvent));
    registrations.push_back(eventBus->register_handler<ConditionEvent>(this, &ScriptingEngine::onConditionEvent));
}

ScriptingEngine::~ScriptingEngine() {
    // run() must have returned by now, since this thread takes over the unlocked containers.
    // Dropping the registrations first keeps new events from reaching a half-destroyed engine.
    registrations.clear();
    stopRequested = true;  // batches still running stop calling their scripts
    // Batch threads use queueMutex, workArrived and the settings of this object, so they are
    // joined before any member goes.
    collectBatches(true);
    scripts.clear();  // ends every worker
}

// disabledAliases mirrors LoadedScript::disabled, so that other threads can ask without touching
// `scripts`.
bool ScriptingEngine::isDisabled(const std::string& alias) {
    std::lock_guard lock(disabledMutex);
    return disabledAliases.count(alias) != 0;
}

// ---------------------------------------------------------------- engine thread

void ScriptingEngine::run() {
    spdlog::info("ScriptingEngine::run() called! threadId = {}", threadIdAsNumber());
    loadScriptDirectory();
    while (!stopRequested) {
        bool busy = false;
        try {
            // Updates go first, so measurements taken in this pass meet the newest scripts.
            applyScriptUpdates();
            busy = processEvents(false);
        } catch (const std::exception& error) {
            // Whatever went wrong in one pass, the engine thread goes on.
            spdlog::error("ScriptingEngine::run() - {}", error.what());
        }
        pause(busy ? busySleepMs : idleSleepMs);
        std::unique_lock lock(queueMutex);
        // Producers set workQueued under this mutex, so work queued during the pass or the sleep
        // ends the wait at once; no wake-up is lost.
        workArrived.wait_for(lock, kIdleWaitLimit, [this] { return stopRequested || workQueued; });
        workQueued = false;
    }
    collectBatches(true);
}

// stopRequested has to be set before this call. Taking the lock puts the wake-up either before the
// engine tests its condition or after it has begun to wait, so the stop is not missed.
void ScriptingEngine::wakeForStop() {
    std::lock_guard lock(queueMutex);
    workArrived.notify_all();
}

void ScriptingEngine::queueScriptUpdate(ScriptUpdate update) {
    {
        std::lock_guard lock(updateMutex);
        scriptUpdates.push_back(std::move(update));
    }
    // updateMutex is already released here: applyScriptUpdates() takes queueMutex inside
    // updateMutex, and nesting them the other way round could deadlock. Queueing first makes sure
    // that the woken engine finds the update.
    WakeOnExit wake{workArrived};
    std::lock_guard lock(queueMutex);
    workQueued = true;
}

void ScriptingEngine::loadScriptDirectory() {
    std::error_code error;
    for (const auto& alias : store.aliases(error)) {
        auto content = store.content(alias);
        // Empty content in the queue means removal, so a script that cannot be read is not queued.
        if (!content.empty()) {
            std::lock_guard lock(updateMutex);
            scriptUpdates.push_back({alias, std::move(content)});
        }
    }
    if (error) {
        // Scripts found so far are installed; the engine runs without the rest.
        spdlog::error("ScriptingEngine::loadScriptDirectory() - cannot read {}: {}", store.directory(),
                      error.message());
    }
}

// The script stays installed, and the next measurement asks for a new worker. A worker lent to a
// running batch is not in `scripts` at that time and is left alone.
void ScriptingEngine::retireDisconnectedWorkers() {
    std::set<std::string> gone;
    {
        std::lock_guard lock(queueMutex);
        // Taken out under the lock, but ended after it: ending a worker waits for its process, and
        // the bus handlers need this mutex.
        gone.swap(disconnectedAliases);
    }
    for (const auto& alias : gone) {
        if (auto script = scripts.find(alias); script != scripts.end() && script->second.worker) {
            spdlog::debug("ScriptingEngine - {} disconnected; its script worker is ended", alias);
            script->second.worker.reset();
        }
    }
}

void ScriptingEngine::applyScriptUpdates() {
    // Reports are collected under the locks and fired after them, because a subscriber may call
    // back into the engine, whose mutexes are not recursive.
    std::vector<TransformedConditionEvent> reports;
    {
        std::lock_guard lock(updateMutex);
        while (!scriptUpdates.empty()) {
            const ScriptUpdate update = std::move(scriptUpdates.front());
            scriptUpdates.pop_front();
            if (!update.content.empty()) {
                initScript(update.alias, update.content);
                continue;
            }
            auto installed = scripts.find(update.alias);
            if (installed == scripts.end()) {
                continue;
            }
            scripts.erase(installed);
            {
                std::lock_guard disabledLock(disabledMutex);
                disabledAliases.erase(update.alias);
            }
            // With the script gone the device's known units are published once more.
            std::lock_guard queueLock(queueMutex);
            if (auto cached = conditionCache.find(update.alias); cached != conditionCache.end()) {
                const auto& record = cached->second;
                reports.push_back({record.origin, record.portIndex, record.condition, record.vendorId,
                                   record.deviceId, record.iolRev, nowNanoseconds(), record.units});
            }
        }
    }
    retireDisconnectedWorkers();
    for (const auto& report : reports) {
        fireSafely(report);
    }
}

// Called by the engine thread and by script checks on their caller's thread; the reservation is
// what keeps two starts at once within the budget.
std::unique_ptr<ScriptWorker> ScriptingEngine::startWorker(std::string& error, bool* overBudget) const {
    const auto interpreterBytes = workers.reserve(settings.totalWorkerMemoryBytes, limits.maxMemoryBytes);
    if (!interpreterBytes) {
        if (overBudget != nullptr) {
            *overBudget = true;
        }
        error = fmt::format("no memory left for another script worker ({} workers use {} MiB of the {} MiB for all)",
                            workers.count(), workers.residentBytes() >> 20, settings.totalWorkerMemoryBytes >> 20);
        return nullptr;
    }
    // The interpreter gets what the budget has left for it, so the workers together stay within the budget.
    LuaLimits workerLimits = limits;
    workerLimits.maxMemoryBytes = *interpreterBytes;
    ScriptWorkerOptions options{settings.workerProgram, settings.workerMemoryBytes, workerLimits,
                                settings.maxResultBytes, &workers};
    return ScriptWorker::spawn(options, error);
}

// Installation only records the script; its worker is started by the first
// measurement of the device, so that scripts of absent devices cost nothing
// but their text.
bool ScriptingEngine::initScript(const std::string& alias, const std::string& content) {
    scripts.erase(alias);  // the old script is gone even if the new one fails
    {
        std::lock_guard lock(disabledMutex);
        disabledAliases.erase(alias);
        notRunningAliases.erase(alias);
    }
    LoadedScript script;
    script.content = content;
    // The new number tells collectBatches() that a batch still running for the old script must not
    // give its worker or failures to this one.
    script.generation = ++scriptGenerations;
    script.log = std::make_shared<ScriptLog>(alias);
    scripts[alias] = std::move(script);
    spdlog::debug("initialized lua-script for '{}'", alias);
    return true;
}

void ScriptingEngine::countFailures(const std::string& alias, LoadedScript& script, int failures) {
    if (failures <= 0) {
        return;
    }
    script.failures += failures;
    // One batch can bring several failures, hence >=: with a maximum of 3, going from 2 to 4
    // disables as well. `disabled` keeps this to one warning per installation.
    if (script.failures >= settings.maxFailures && !script.disabled) {
        script.disabled = true;
        script.worker.reset();
        {
            std::lock_guard lock(disabledMutex);
            disabledAliases.insert(alias);
        }
        spdlog::warn("script for {} disabled after {} failures of its worker; its measurements go out unchanged "
                     "until the script is stored again",
                     alias, script.failures);
    }
}

// On the engine thread, before the device's batch runs on a thread of its own:
// the worker ends with the thread that started it (it is told to, so that it
// never outlives linkvane), so it must be started by the long-lived engine thread.
void ScriptingEngine::startWorkerFor(const std::string& alias, LoadedScript& script) {
    // Afterwards script.worker may be null, and a failed start may also have disabled the script,
    // so launchBatch() looks at both.
    if (script.worker && !script.worker->ended()) {
        return;
    }
    bool overBudget = false;
    std::string error;
    script.worker = startWorker(error, &overBudget);
    // A new process has no script yet, and the batch learns that through this flag.
    script.workerLoaded = false;
    const bool notRunning = !script.worker;
    {
        std::lock_guard lock(disabledMutex);
        if (notRunning) {
            notRunningAliases.insert(alias);
        } else {
            notRunningAliases.erase(alias);
        }
    }
    if (!notRunning) {
        if (script.startRefused) {
            script.startRefused = false;
            spdlog::info("script for {} runs again", alias);
        }
        return;
    }
    if (overBudget) {
        // Not the script's fault: told once, tried again with later measurements.
        if (!script.startRefused) {
            script.startRefused = true;
            spdlog::error("script for {} is not running: {}; its measurements go out unchanged", alias,
                          text::forLog(error));
        }
        return;
    }
    script.log->error(error);
    countFailures(alias, script, 1);  // a worker that cannot even start is a failure as well
}

ConditionEvent ScriptingEngine::unitsReport(const TransformInfo& record, const nlohmann::json& units) {
    return ConditionEvent{record.origin,   record.portIndex, record.condition, record.vendorId,
                          record.deviceId, record.iolRev,    nowNanoseconds(), units};
}

template <typename Event>
void ScriptingEngine::fireSafely(const Event& event) {
    try {
        eventBus->fire_event(event);
    } catch (const std::exception& error) {
        // A failing consumer costs that one event, not the engine thread.
        spdlog::error("ScriptingEngine - handler failed for {}: {}", formatDeviceAlias(event.masterName, event.port),
                      error.what());
    }
}

// Under queueMutex: the device record a script call needs, and the units a
// fresh script is to see first.
std::unique_ptr<DeviceBatch> ScriptingEngine::prepareBatch(const FilteredMeasurementEvent& event,
                                                                            const std::string& alias,
                                                                            LoadedScript& script) {
    // Zeros stand for a device about which no condition or connectivity event has told anything
    // yet.
    TransformInfo record{alias, event.masterName, event.port, event.valid, 0, 0, "", 0, nullptr};
    if (auto cached = conditionCache.find(alias); cached != conditionCache.end()) {
        record.vendorId = cached->second.vendorId;
        record.deviceId = cached->second.deviceId;
        record.iolRev = cached->second.iolRev;
        record.condition = cached->second.condition;
        // The first batch of a newly installed script that finds units in the cache queues them as
        // a pending report. The script receives them below, and the pass publishes them; without
        // units the script stays fresh for a later batch.
        if (!unitsEmpty(cached->second.units) && script.fresh) {
            pendingConditionEvents[alias] = unitsReport(record, cached->second.units);
            script.fresh = false;
        }
    } else {
        conditionCache.emplace(alias, record);
    }
    auto batch = std::make_unique<DeviceBatch>();
    batch->alias = alias;
    batch->info.deviceAlias = record.deviceAlias;
    batch->info.origin = record.origin;
    batch->info.portIndex = record.portIndex;
    batch->info.valid = record.valid;
    batch->info.vendorId = record.vendorId;
    batch->info.deviceId = record.deviceId;
    batch->info.iolRev = record.iolRev;
    batch->info.condition = record.condition;
    // Units go along just when a report is pending; otherwise the worker keeps those it has from
    // earlier calls.
    if (auto pending = pendingConditionEvents.find(alias); pending != pendingConditionEvents.end()) {
        batch->info.units = pending->second.units;
    }
    // Copied, since an update may replace the script while the batch runs on its own thread.
    batch->content = script.content;
    batch->generation = script.generation;
    batch->log = script.log;
    batch->failuresBefore = script.failures;
    return batch;
}

void ScriptingEngine::launchBatch(std::unique_ptr<DeviceBatch> batch, LoadedScript& script) {
    batch->launched = ++batchLaunches;
    startWorkerFor(batch->alias, script);
    if (!script.worker || script.disabled) {
        // No worker: the measurements go out unchanged in this pass.
        finishedBatches.push_back(std::move(batch));
        return;
    }
    // Lent for the time of the batch: script.worker is null until collectBatches() returns it.
    batch->worker = std::move(script.worker);
    batch->workerLoaded = script.workerLoaded;
    // The DeviceBatch stays at its address when the unique_ptr moves into runningBatches, so the
    // thread may keep this pointer.
    DeviceBatch* running = batch.get();
    const auto run = [this, running] {
        // An exception leaving the thread's function would end the whole process.
        try {
            running->run(settings.callDeadline, settings.maxFailures, stopRequested);
        } catch (const std::exception& error) {
            spdlog::error("ScriptingEngine::processEvents() - {} for {}", error.what(), running->alias);
        }
    };
    try {
        running->thread = std::thread([this, running, run] {
            run();
            WakeOnExit wake{workArrived};
            std::lock_guard lock(queueMutex);
            // Set under the lock as the thread's last access to the batch; collectBatches() joins
            // the thread before the batch can be destroyed.
            running->done = true;
            workQueued = true;
        });
    } catch (const std::system_error&) {
        // No thread can be made now (a task limit reached): the batch runs
        // here, and the other devices wait for it this once.
        run();
        std::lock_guard lock(queueMutex);
        running->done = true;
    }
    // processEvents() holds back measurements of a device whose batch is running, so the alias is
    // not in the map yet; a refused insertion would destroy a batch with a live thread.
    runningBatches.emplace(running->alias, std::move(batch));
}

// Engine thread: takes back the batches whose threads are done (all of them
// with `all`), gives their workers back to their scripts and counts their failures.
void ScriptingEngine::collectBatches(bool all) {
    for (auto it = runningBatches.begin(); it != runningBatches.end();) {
        bool done = all;
        if (!done) {
            std::lock_guard lock(queueMutex);
            done = it->second->done;
        }
        if (!done) {
            ++it;
            continue;
        }
        auto batch = std::move(it->second);
        it = runningBatches.erase(it);
        // A batch that ran on the engine thread has no thread to join. With `all` the join is
        // where a running script is waited for.
        if (batch->thread.joinable()) {
            batch->thread.join();
        }
        auto script = scripts.find(batch->alias);
        if (script != scripts.end() && script->second.generation == batch->generation) {
            // The script is still the one the batch ran; else its worker ends here.
            if (batch->worker && !batch->worker->ended()) {
                script->second.worker = std::move(batch->worker);
                script->second.workerLoaded = batch->workerLoaded;
            }
            // After the worker is back, so that disabling the script ends that worker too.
            countFailures(batch->alias, script->second, batch->failures);
            // Last, because erasing destroys the script that countFailures() has just used.
            if (!batch->installable) {
                scripts.erase(script);
            }
        }
        // Even a batch whose script was replaced or removed still gets its measurements published.
        finishedBatches.push_back(std::move(batch));
    }
}

// Returns whether the pass took or published measurements, which sets the length of the sleep in
// run(). With `untilScriptsAnswer` it waits for the batches and publishes their results in the
// same pass.
bool ScriptingEngine::processEvents(bool untilScriptsAnswer) {
    // The queue lock is held only to take the queued work and to store the
    // results, never while a worker runs a script; events are fired after it
    // is released, so the bus's lock is never taken inside it either. Each
    // scripted device runs on a thread of its own and is collected by a later
    // pass when it takes longer than this one: the devices without a script,
    // and those whose script answers, never wait for a slow script.
    collectBatches(false);
    std::deque<FilteredMeasurementEvent> queued;
    std::vector<TransformedMeasurementEvent> unscripted;
    {
        std::lock_guard lock(queueMutex);
        queued.swap(measurementQueue);
        // Measurements that waited for their device's last batch go first.
        for (auto it = waitingMeasurements.begin(); it != waitingMeasurements.end();) {
            if (runningBatches.count(it->first) != 0) {
                ++it;
                continue;
            }
            // They are older than what was just queued: with m1, m2 waiting and m3 new, the order
            // becomes m1, m2, m3.
            queued.insert(queued.begin(), std::make_move_iterator(it->second.begin()),
                          std::make_move_iterator(it->second.end()));
            it = waitingMeasurements.erase(it);
        }
        std::unordered_map<std::string, DeviceBatch*> batchOf;
        std::vector<std::unique_ptr<DeviceBatch>> batches;
        for (auto& event : queued) {
            const auto alias = formatDeviceAlias(event.masterName, event.port);
            auto script = scripts.find(alias);
            if (script == scripts.end() || script->second.disabled) {
                unscripted.push_back(
                    {event.masterName, event.port, event.valid, event.timestamp, std::move(event.data)});
                continue;
            }
            if (runningBatches.count(alias) != 0) {
                auto& waiting = waitingMeasurements[alias];
                if (waiting.size() >= settings.maxQueuedMeasurements) {
                    waiting.pop_front();
                    drops.count();
                }
                waiting.push_back(std::move(event));
                continue;
            }
            auto known = batchOf.find(alias);
            // All measurements of a device in this pass share one batch, whose device record comes
            // from the first of them.
            if (known == batchOf.end()) {
                batches.push_back(prepareBatch(event, alias, script->second));
                known = batchOf.emplace(alias, batches.back().get()).first;
            }
            known->second->events.push_back(
                {event.masterName, event.port, event.valid, event.timestamp, std::move(event.data)});
        }
        // Launched after the lock is gone: starting a worker can take seconds, and launchBatch()
        // takes queueMutex itself.
        pendingLaunches = std::move(batches);
    }
    drops.reportIfDue();
    // Published before any launch, so that a slow worker start does not hold them up.
    for (const auto& event : unscripted) {
        fireSafely(event);
    }
    for (auto& batch : pendingLaunches) {
        // Nothing has been erased from `scripts` since the lookup above, so at() does not throw.
        auto& script = scripts.at(batch->alias);
        launchBatch(std::move(batch), script);
    }
    pendingLaunches.clear();
    if (untilScriptsAnswer) {
        collectBatches(true);
    }
    std::vector<TransformedMeasurementEvent> transformed;
    std::vector<TransformedConditionEvent> reports;
    // Puts batches back into launch order, whichever way they finished; the numbers are unique, so
    // the order is definite.
    std::sort(finishedBatches.begin(), finishedBatches.end(),
              [](const auto& a, const auto& b) { return a->launched < b->launched; });
    {
        std::lock_guard lock(queueMutex);
        for (auto& batch : finishedBatches) {
            // Units the script set become the device's known units and replace any report still
            // pending for it.
            if (batch->units) {
                auto& record = conditionCache[batch->alias];
                const TransformInfo pendingRecord{batch->alias,         batch->info.origin,   batch->info.portIndex,
                                                  batch->info.valid,    batch->info.vendorId, batch->info.deviceId,
                                                  batch->info.iolRev,   batch->info.condition, nullptr};
                pendingConditionEvents[batch->alias] = unitsReport(pendingRecord, *batch->units);
                record.units = *batch->units;
                spdlog::debug("added script adjusted/created unit-info to cache");
            }
            for (auto& event : batch->events) {
                transformed.push_back(std::move(event));
            }
        }
        finishedBatches.clear();
        // Reports from the bus handlers leave here as well, for devices with and without a script.
        // Building and clearing under one lock loses none that arrives meanwhile.
        for (auto& [alias, pending] : pendingConditionEvents) {
            spdlog::trace("ScriptingEngine::processEvents() - firing cond. event for {}", alias);
            reports.push_back({pending.masterName, pending.port, pending.condition, pending.vendorId,
                               pending.deviceId, pending.iolRev, pending.timestamp, std::move(pending.units)});
        }
        pendingConditionEvents.clear();
    }
    for (const auto& event : transformed) {
        fireSafely(event);
    }
    for (const auto& report : reports) {
        fireSafely(report);
    }
    // `queued` keeps its size although its events were moved out. Reports alone do not make a pass
    // busy.
    return !queued.empty() || !transformed.empty();
}

// ---------------------------------------------------------------- bus handlers

void ScriptingEngine::onFilteredMeasurementEvent(const FilteredMeasurementEvent& event) {
    WakeOnExit wake{workArrived};
    std::lock_guard lock(queueMutex);
    workQueued = true;
    // The oldest measurement gives way to the newest. The second test avoids popping from an empty
    // queue: with a limit of 0 one measurement is still held.
    if (measurementQueue.size() >= settings.maxQueuedMeasurements && !measurementQueue.empty()) {
        measurementQueue.pop_front();
        drops.count();
    }
    measurementQueue.push_back(event);
}

// The bus calls these handlers on the gatherer's thread: a failure here costs the
// event, never that thread.
void ScriptingEngine::onConditionEvent(const ConditionEvent& event) try {
    const auto alias = formatDeviceAlias(event.masterName, event.port);
    spdlog::debug("ScriptingEngine::onConditionEvent() for {}", alias);
    WakeOnExit wake{workArrived};
    std::lock_guard lock(queueMutex);
    workQueued = true;
    ConditionEvent copy = event;
    if (auto cached = conditionCache.find(alias); cached != conditionCache.end()) {
        auto& record = cached->second;
        // An event without units for the same device and condition borrows the cached ones: with
        // {"t":"C"} cached and {} arriving, {"t":"C"} is published. In any other case the event
        // overwrites the record, even with empty units.
        if (!unitsEmpty(record.units) && unitsEmpty(event.units) && record.vendorId == event.vendorId &&
            record.deviceId == event.deviceId && record.iolRev == event.iolRev &&
            record.condition == event.condition) {
            copy.units = record.units;
            spdlog::debug("onConditionEvent() - added units from cache!");
        } else {
            record.vendorId = event.vendorId;
            record.deviceId = event.deviceId;
            record.iolRev = event.iolRev;
            record.condition = event.condition;
            record.units = event.units;
            spdlog::debug("onConditionEvent() - updating cached info from event!");
        }
    } else {
        conditionCache.emplace(alias, TransformInfo{alias, event.masterName, event.port, false, event.vendorId,
                                                    event.deviceId, event.iolRev, event.condition, event.units});
    }
    // The latest event of a device replaces an earlier one that no pass has published yet.
    pendingConditionEvents[alias] = std::move(copy);
} catch (const std::exception& error) {
    spdlog::error("ScriptingEngine::onConditionEvent() - {}", error.what());
}

void ScriptingEngine::onConnectivityEvent(const ConnectivityEvent& event) try {
    const auto alias = formatDeviceAlias(event.masterName, event.port);
    spdlog::debug("ScriptingEngine::onConnectivityEvent() for {}", alias);
    WakeOnExit wake{workArrived};
    std::lock_guard lock(queueMutex);
    workQueued = true;
    auto cached = conditionCache.find(alias);
    if (cached == conditionCache.end()) {
        // Workers belong to the engine thread, so a disconnect is merely noted here for
        // retireDisconnectedWorkers().
        if (event.state != kConnected) {
            disconnectedAliases.insert(alias);
        }
        conditionCache.emplace(alias, TransformInfo{alias, event.masterName, event.port, false, event.vendorId,
                                                    event.deviceId, event.iolRev, event.condition, nullptr});
        return;
    }
    if (event.state != kConnected) {
        disconnectedAliases.insert(alias);
    }
    auto& record = cached->second;
    // Compared before the record is overwritten below. The condition plays no part here, unlike in
    // onConditionEvent().
    const bool sameDeviceWithUnits = !unitsEmpty(record.units) && record.vendorId == event.vendorId &&
                                     record.deviceId == event.deviceId && record.iolRev == event.iolRev;
    record.vendorId = event.vendorId;
    record.deviceId = event.deviceId;
    record.iolRev = event.iolRev;
    record.condition = event.condition;
    if (event.state == kConnected && sameDeviceWithUnits) {
        pendingConditionEvents[alias] = ConditionEvent{event.masterName, event.port,   event.condition,
                                                       event.vendorId,   event.deviceId, event.iolRev,
                                                       event.timestamp,  record.units};
        spdlog::debug("onConnectivityEvent() - CONNECTED - added units from cache!");
    }
} catch (const std::exception& error) {
    spdlog::error("ScriptingEngine::onConnectivityEvent() - {}", error.what());
}

// ---------------------------------------------------------------- REST

std::string ScriptingEngine::checkLuaScriptContent(const std::string& content) const {
    if (content.empty()) {
        spdlog::error("checkLuaScriptContent() called without content");
        return "checkLuaScriptContent() called without content";
    }
    // The top level runs in a throw-away worker under the same deadline as
    // every call, so a script that never finishes loading is refused in time.
    std::string error;
    // Runs on the caller's thread and counts against the same budget as the devices' workers, so a
    // check can be refused for lack of memory. The worker is ended when this method returns.
    auto worker = startWorker(error);
    if (!worker) {
        spdlog::error("{}", error);
        return error;
    }
    const auto loaded = worker->load(content, settings.callDeadline);
    // No answer means the worker failed or missed the deadline; an answer with an error comes from
    // the script itself. The caller gets the plain text, the log a version passed through
    // text::forLog().
    if (!loaded.answered) {
        const auto refusal = fmt::format("script refused: {}", loaded.error);
        spdlog::error("{}", text::forLog(refusal));
        return refusal;
    }
    if (!loaded.loaded) {
        spdlog::error("lua error: {}", text::forLog(loaded.error));
        return loaded.error;
    }
    if (!loaded.hasTransform) {
        return "no transform() function in lua script";
    }
    return "";
}

std::string ScriptingEngine::getScriptContent(const std::string& alias) {
    return store.content(alias);
}

std::pair<bool, std::string> ScriptingEngine::setScript(const std::string& alias, const std::string& appName,
                                                        const std::string& content) {
    if (alias.empty() || appName.empty() || content.empty() || !isSafeFileAlias(alias)) {
        return {false, "inalid params passed to setScript()"};
    }
    // Checked before the files are locked, so a slow script delays no other use of this alias.
    if (auto refusal = checkLuaScriptContent(content); !refusal.empty()) {
        return {false, refusal};
    }
    // Queued while the files are still locked, so that the engine installs
    // one device's scripts in the order they were stored.
    if (auto refusal = store.write(alias, appName, content, [&] { queueScriptUpdate({alias, content}); });
        !refusal.empty()) {
        return {false, refusal};
    }
    // Success means stored and queued; measurements go through the script after a later pass has
    // installed it.
    spdlog::debug("placed script content to queue for {}", alias);
    return {true, ""};
}

bool ScriptingEngine::removeScript(const std::string& alias) {
    // The empty content marks a removal in applyScriptUpdates(); setScript() refuses empty
    // scripts, so the two cannot be confused.
    if (!store.remove(alias, [&] { queueScriptUpdate({alias, ""}); })) {
        return false;
    }
    spdlog::debug("active script for {} is going to be removed", alias);
    return true;
}

std::optional<ScriptInfo> ScriptingEngine::getScriptInfo(const std::string& alias) {
    auto info = store.info(alias);
    if (info) {
        std::lock_guard lock(disabledMutex);
        info->disabled = disabledAliases.count(alias) != 0;
        // False after a refused or failed start of the worker; a script whose worker has not been
        // needed yet counts as running.
        info->running = notRunningAliases.count(alias) == 0;
    }
    return info;
}

std::vector<std::optional<ScriptInfo>> ScriptingEngine::getAllScriptInfos() {
    std::vector<std::optional<ScriptInfo>> infos;
    for (const auto& alias : store.aliases()) {
        // An entry is empty when one of the files is missing or the pair was removed after the
        // listing.
        infos.push_back(getScriptInfo(alias));
    }
    return infos;
}

}  // namespace veltra::qevo
