#include "linkvane/pipeline/ScriptingEngine.h"

#include "common/fs/ReadFile.h"
#include "common/fs/WriteFile.h"
#include "linkvane/core/config/DeviceAlias.h"
#include "common/text/QuotedText.h"
#include "linkvane/pipeline/SelectorTypes.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

namespace veltra::qevo {

namespace {

namespace fs = std::filesystem;

bool unitsEmpty(const nlohmann::json& units) {
    return units.is_null() || ((units.is_object() || units.is_array()) && units.empty());
}

// Compact text for log lines; never throws on text that is not UTF-8.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

bool fileExists(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error) && !error;
}

// Measurements of one device handed to its worker in one request at most; the
// deadline applies per measurement, so this only bounds the size of a frame.
constexpr std::size_t kMaxBatchItems = 256;

nlohmann::json callInfo(const TransformCallInfo& info) {
    return {{"deviceAlias", info.deviceAlias}, {"origin", info.origin},       {"portIndex", info.portIndex},
            {"vendorId", info.vendorId},       {"deviceId", info.deviceId},   {"iolRev", info.iolRev},
            {"condition", info.condition}};
}

std::optional<nlohmann::json> usableObject(const nlohmann::json& reply, const char* key) {
    const auto found = reply.find(key);
    if (found == reply.end() || !found->is_object() || found->empty()) {
        return std::nullopt;
    }
    return *found;
}

}  // namespace

ScriptingSettings ScriptingSettings::fromEnvironment() {
    ScriptingSettings settings;
    if (const char* megabytes = std::getenv("LINKVANE_SCRIPT_MEMORY_MB"); megabytes != nullptr) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(megabytes, &end, 10);
        if (end != megabytes && *end == '\0' && value > 0) {
            settings.totalWorkerMemoryBytes = static_cast<std::size_t>(value) * 1024u * 1024u;
        } else {
            spdlog::warn("LINKVANE_SCRIPT_MEMORY_MB='{}' is not a number of megabytes; using {} MiB", megabytes,
                         settings.totalWorkerMemoryBytes >> 20);
        }
    }
    return settings;
}

// The measurements of one scripted device within one pass.
// The measurements of one scripted device, run through its worker on a thread
// of their own. While the thread runs, the batch owns everything it touches.
struct ScriptingEngine::DeviceBatch {
    std::string alias;
    TransformCallInfo info;  // the record of the device; `valid` is set per measurement
    std::vector<TransformedMeasurementEvent> events;  // changed in place by the script
    std::string content;
    std::uint64_t generation = 0;  // of the script the batch was made for
    std::shared_ptr<ScriptLog> log;
    int failuresBefore = 0;
    std::unique_ptr<ScriptWorker> worker;
    bool workerLoaded = false;
    // Results, read by the engine thread once the thread is joined.
    std::optional<nlohmann::json> units;  // the last usable units a call returned
    int failures = 0;                     // limit errors, missed deadlines, a dead worker
    bool installable = true;              // cleared when the script loads without a transform function
    bool done = false;                    // under queueMutex
    std::uint64_t launched = 0;           // batches done together go out in the order they began
    std::thread thread;
};

ScriptingEngine::ScriptingEngine(std::shared_ptr<dp::event_bus> bus, std::string directory, LuaLimits luaLimits,
                                 ScriptingSettings scriptingSettings)
    : eventBus(std::move(bus)), scriptDir(std::move(directory)), limits(luaLimits),
      settings(std::move(scriptingSettings)) {
    repairScriptDirectory();
    registrations.push_back(eventBus->register_handler<FilteredMeasurementEvent>(
        this, &ScriptingEngine::onFilteredMeasurementEvent));
    registrations.push_back(
        eventBus->register_handler<ConnectivityEvent>(this, &ScriptingEngine::onConnectivityEvent));
    registrations.push_back(eventBus->register_handler<ConditionEvent>(this, &ScriptingEngine::onConditionEvent));
}

ScriptingEngine::~ScriptingEngine() {
    registrations.clear();
    stopRequested = true;  // batches still running stop calling their scripts
    collectBatches(true);
    scripts.clear();  // ends every worker
}

std::string ScriptingEngine::scriptPath(const std::string& alias) const {
    return fmt::format("{}/{}.lua", scriptDir, alias);
}

std::string ScriptingEngine::metadataPath(const std::string& alias) const {
    return fmt::format("{}/{}_script_info.json", scriptDir, alias);
}

// Script and metadata are first written beside their places as hidden
// ".<name>.new" files; the marker ".<alias>.lua.commit" then says that both
// are complete and are to be renamed into place. A crash before the marker
// leaves the old pair (the new files are removed at start), a crash after it
// is completed at start.
std::string ScriptingEngine::pendingPath(const std::string& path) const {
    const fs::path target(path);
    return (target.parent_path() / ("." + target.filename().string() + ".new")).string();
}

std::string ScriptingEngine::commitMarkerPath(const std::string& alias) const {
    return fmt::format("{}/.{}.lua.commit", scriptDir, alias);
}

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
            applyScriptUpdates();
            busy = processEvents(false);
        } catch (const std::exception& error) {
            // Whatever went wrong in one pass, the engine thread goes on.
            spdlog::error("ScriptingEngine::run() - {}", error.what());
        }
        pause(busy ? busySleepMs : idleSleepMs);
        std::unique_lock lock(queueMutex);
        workArrived.wait_for(lock, kIdleWaitLimit, [this] { return stopRequested || workQueued; });
        workQueued = false;
    }
    collectBatches(true);
}

void ScriptingEngine::wakeForStop() {
    std::lock_guard lock(queueMutex);
    workArrived.notify_all();
}

void ScriptingEngine::signalWork() {
    WakeOnExit wake{workArrived};
    std::lock_guard lock(queueMutex);
    workQueued = true;
}

void ScriptingEngine::loadScriptDirectory() {
    std::error_code error;
    fs::directory_iterator entries(scriptDir, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::error_code typeError;
        if (!entries->is_regular_file(typeError) || entries->path().extension() != ".lua") {
            continue;
        }
        const auto alias = entries->path().stem().string();
        auto content = getScriptContent(alias);
        if (!content.empty()) {
            std::lock_guard lock(updateMutex);
            scriptUpdates.push_back({alias, std::move(content)});
        }
    }
    if (error) {
        // Scripts found so far are installed; the engine runs without the rest.
        spdlog::error("ScriptingEngine::loadScriptDirectory() - cannot read {}: {}", scriptDir, error.message());
    }
}

void ScriptingEngine::repairScriptDirectory() {
    std::error_code error;
    std::vector<fs::path> hidden;
    for (fs::directory_iterator entries(scriptDir, error); !error && entries != fs::directory_iterator();
         entries.increment(error)) {
        const auto name = entries->path().filename().string();
        if (name.size() > 1 && name[0] == '.') {
            hidden.push_back(entries->path());
        }
    }
    const auto endsWith = [](const std::string& text, std::string_view suffix) {
        return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // First complete every committed pair.
    for (const auto& path : hidden) {
        const auto name = path.filename().string();
        if (!endsWith(name, ".lua.commit")) {
            continue;
        }
        const auto alias = name.substr(1, name.size() - 1 - std::string_view(".lua.commit").size());
        for (const auto& target : {metadataPath(alias), scriptPath(alias)}) {
            std::error_code renameError;
            if (fileExists(pendingPath(target))) {
                fs::rename(pendingPath(target), target, renameError);
            }
            if (renameError) {
                spdlog::error("ScriptingEngine - cannot complete {}: {}", target, renameError.message());
            }
        }
        spdlog::warn("ScriptingEngine - completed the script of {} that was being stored at a crash", alias);
    }
    // Then remove what a crash left half-way: uncommitted pairs, markers and the
    // writers' temporary files of script and metadata files.
    for (const auto& path : hidden) {
        const auto name = path.filename().string();
        const bool ours = name.find(".lua.") != std::string::npos ||
                          name.find("_script_info.json.") != std::string::npos;
        if (ours) {
            std::error_code removeError;
            if (fs::remove(path, removeError) && !removeError) {
                spdlog::info("ScriptingEngine - removed {} left by an interrupted write", path.string());
            }
        }
    }
}

void ScriptingEngine::retireDisconnectedWorkers() {
    std::set<std::string> gone;
    {
        std::lock_guard lock(queueMutex);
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
    if (script.worker && !script.worker->ended()) {
        return;
    }
    bool overBudget = false;
    std::string error;
    script.worker = startWorker(error, &overBudget);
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
std::unique_ptr<ScriptingEngine::DeviceBatch> ScriptingEngine::prepareBatch(const FilteredMeasurementEvent& event,
                                                                            const std::string& alias,
                                                                            LoadedScript& script) {
    TransformInfo record{alias, event.masterName, event.port, event.valid, 0, 0, "", 0, nullptr};
    if (auto cached = conditionCache.find(alias); cached != conditionCache.end()) {
        record.vendorId = cached->second.vendorId;
        record.deviceId = cached->second.deviceId;
        record.iolRev = cached->second.iolRev;
        record.condition = cached->second.condition;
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
    if (auto pending = pendingConditionEvents.find(alias); pending != pendingConditionEvents.end()) {
        batch->info.units = pending->second.units;
    }
    batch->content = script.content;
    batch->generation = script.generation;
    batch->log = script.log;
    batch->failuresBefore = script.failures;
    return batch;
}

// On the batch's own thread, outside every lock: the device's measurements
// through its worker. Touches nothing but the batch, which owns the worker
// while it runs, so that the engine goes on with the other devices meanwhile.
void ScriptingEngine::runBatch(DeviceBatch& batch) const {
    const auto& alias = batch.alias;
    const auto failed = [&](const std::string& error) {
        batch.log->error(error);
        ++batch.failures;
    };
    if (!batch.workerLoaded) {
        const auto loaded = batch.worker->load(batch.content, settings.callDeadline);
        if (!loaded.answered) {
            failed(fmt::format("loading the script failed: {}", loaded.error));
            return;
        }
        if (!loaded.loaded || !loaded.hasTransform) {
            if (!loaded.loaded) {
                spdlog::error("lua error: {} (script of {})", text::forLog(loaded.error), alias);
            }
            batch.worker.reset();
            batch.installable = false;  // the device goes on without a script
            return;
        }
        batch.workerLoaded = true;
    }
    // A script that keeps failing stops being called once it has failed as
    // often as it may: the rest of the batch goes out unchanged at once.
    const auto mayGoOn = [&] {
        return batch.failuresBefore + batch.failures < settings.maxFailures && !stopRequested;
    };
    std::optional<nlohmann::json> units = batch.info.units;
    for (std::size_t first = 0; first < batch.events.size() && mayGoOn(); first += kMaxBatchItems) {
        const std::size_t count = std::min(kMaxBatchItems, batch.events.size() - first);
        nlohmann::json request{{"op", "call"}, {"info", callInfo(batch.info)}, {"items", nlohmann::json::array()}};
        if (units) {
            request["units"] = *units;
        }
        for (std::size_t k = 0; k < count; ++k) {
            const auto& event = batch.events[first + k];
            request["items"].push_back({{"valid", event.valid}, {"data", event.data}});
        }
        std::size_t answered = 0;
        std::string error;
        const bool ok = batch.worker->call(
            request, count, settings.callDeadline,
            [&](const nlohmann::json& reply) {
                auto& data = batch.events[first + answered].data;
                ++answered;
                if (const auto failure = reply.find("error"); failure != reply.end()) {
                    const std::string text = failure->is_string() ? failure->get<std::string>() : "";
                    if (reply.value("limit", false)) {
                        failed(text);
                    } else {
                        batch.log->error(text);
                    }
                    return mayGoOn();
                }
                const int results = reply.value("count", 0);
                if (results == 0) {
                    return true;
                }
                if (auto replaced = usableObject(reply, "data")) {
                    data = std::move(*replaced);
                } else {
                    spdlog::trace("issue in measurement table returned by script for {}", alias);
                }
                if (results != 2) {
                    return true;
                }
                auto returnedUnits = usableObject(reply, "units");
                if (!returnedUnits) {
                    spdlog::trace("issue in units table returned by script for {}", alias);
                    return true;
                }
                spdlog::debug("script for alias {} returned: {}", alias, compact(*returnedUnits));
                units = *returnedUnits;
                batch.units = std::move(returnedUnits);
                return true;
            },
            error);
        if (!ok) {
            // The measurement that hit the failure and those behind it go out unchanged.
            if (!error.empty()) {
                failed(error);
            }
            return;
        }
    }
}

void ScriptingEngine::launchBatch(std::unique_ptr<DeviceBatch> batch, LoadedScript& script) {
    batch->launched = ++batchLaunches;
    startWorkerFor(batch->alias, script);
    if (!script.worker || script.disabled) {
        // No worker: the measurements go out unchanged in this pass.
        finishedBatches.push_back(std::move(batch));
        return;
    }
    batch->worker = std::move(script.worker);
    batch->workerLoaded = script.workerLoaded;
    DeviceBatch* running = batch.get();
    const auto run = [this, running] {
        try {
            runBatch(*running);
        } catch (const std::exception& error) {
            spdlog::error("ScriptingEngine::processEvents() - {} for {}", error.what(), running->alias);
        }
    };
    try {
        running->thread = std::thread([this, running, run] {
            run();
            WakeOnExit wake{workArrived};
            std::lock_guard lock(queueMutex);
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
            countFailures(batch->alias, script->second, batch->failures);
            if (!batch->installable) {
                scripts.erase(script);
            }
        }
        finishedBatches.push_back(std::move(batch));
    }
}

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
            if (known == batchOf.end()) {
                batches.push_back(prepareBatch(event, alias, script->second));
                known = batchOf.emplace(alias, batches.back().get()).first;
            }
            known->second->events.push_back(
                {event.masterName, event.port, event.valid, event.timestamp, std::move(event.data)});
        }
        pendingLaunches = std::move(batches);
    }
    drops.reportIfDue();
    for (const auto& event : unscripted) {
        fireSafely(event);
    }
    for (auto& batch : pendingLaunches) {
        auto& script = scripts.at(batch->alias);
        launchBatch(std::move(batch), script);
    }
    pendingLaunches.clear();
    if (untilScriptsAnswer) {
        collectBatches(true);
    }
    std::vector<TransformedMeasurementEvent> transformed;
    std::vector<TransformedConditionEvent> reports;
    std::sort(finishedBatches.begin(), finishedBatches.end(),
              [](const auto& a, const auto& b) { return a->launched < b->launched; });
    {
        std::lock_guard lock(queueMutex);
        for (auto& batch : finishedBatches) {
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
    return !queued.empty() || !transformed.empty();
}

// ---------------------------------------------------------------- bus handlers

void ScriptingEngine::onFilteredMeasurementEvent(const FilteredMeasurementEvent& event) {
    WakeOnExit wake{workArrived};
    std::lock_guard lock(queueMutex);
    workQueued = true;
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

// ---------------------------------------------------------------- files and REST

std::string ScriptingEngine::checkLuaScriptContent(const std::string& content) const {
    if (content.empty()) {
        spdlog::error("checkLuaScriptContent() called without content");
        return "checkLuaScriptContent() called without content";
    }
    // The top level runs in a throw-away worker under the same deadline as
    // every call, so a script that never finishes loading is refused in time.
    std::string error;
    auto worker = startWorker(error);
    if (!worker) {
        spdlog::error("{}", error);
        return error;
    }
    const auto loaded = worker->load(content, settings.callDeadline);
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
    if (!isSafeFileAlias(alias)) {
        return "";
    }
    auto aliasLock = aliasLocks.lock(alias);
    const auto path = scriptPath(alias);
    auto content = fsutil::readWholeFile(path);
    if (!content) {
        spdlog::debug("ScriptingEngine::getScriptContent() - could not read {}", path);
        return "";
    }
    return std::move(*content);
}

// Under the alias lock. Either both files are replaced or, on a failure
// before the commit marker, neither; see pendingPath.
bool ScriptingEngine::commitScriptPair(const std::string& alias, const std::string& content,
                                       const std::string& metadata, std::string& refusal) {
    const auto luaPath = scriptPath(alias);
    const auto infoPath = metadataPath(alias);
    const auto pendingLua = pendingPath(luaPath);
    const auto pendingInfo = pendingPath(infoPath);
    const auto marker = commitMarkerPath(alias);
    std::error_code ignored;
    const auto discard = [&] {
        fs::remove(pendingLua, ignored);
        fs::remove(pendingInfo, ignored);
        fs::remove(marker, ignored);
    };
    std::string error;
    if (!fsutil::writeFileAtomically(pendingLua, content, &error)) {
        spdlog::error("ScriptingEngine::setScript() - {}", error);
        discard();
        refusal = "could not store lua-script";
        return false;
    }
    if (!fsutil::writeFileAtomically(pendingInfo, metadata, &error) ||
        !fsutil::writeFileAtomically(marker, alias, &error)) {
        spdlog::error("ScriptingEngine::setScript() - {}", error);
        discard();
        refusal = "could not store lua-script metadata";
        return false;
    }
    // Committed: from here a crash is completed at start. The metadata goes
    // first, so that a place that cannot take it (a directory in the way)
    // stops the change before anything is replaced.
    const auto previousInfo = fsutil::readWholeFile(infoPath);
    std::error_code renameError;
    fs::rename(pendingInfo, infoPath, renameError);
    if (renameError) {
        spdlog::error("ScriptingEngine::setScript() - cannot rename into {}: {}", infoPath, renameError.message());
        discard();
        refusal = "could not store lua-script metadata";
        return false;
    }
    fs::rename(pendingLua, luaPath, renameError);
    if (renameError) {
        spdlog::error("ScriptingEngine::setScript() - cannot rename into {}: {}", luaPath, renameError.message());
        // Put the previous metadata back, so that the old pair stays together.
        if (previousInfo) {
            fsutil::writeFileAtomically(infoPath, *previousInfo);
        } else {
            fs::remove(infoPath, ignored);
        }
        discard();
        refusal = "could not store lua-script";
        return false;
    }
    fs::remove(marker, ignored);
    return true;
}

std::pair<bool, std::string> ScriptingEngine::setScript(const std::string& alias, const std::string& appName,
                                                        const std::string& content) {
    if (alias.empty() || appName.empty() || content.empty() || !isSafeFileAlias(alias)) {
        return {false, "inalid params passed to setScript()"};
    }
    if (auto refusal = checkLuaScriptContent(content); !refusal.empty()) {
        return {false, refusal};
    }
    std::string metadata;
    try {
        metadata = nlohmann::json{{"appName", appName}}.dump(2);
    } catch (const nlohmann::json::exception&) {
        return {false, "could not store lua-script metadata"};  // an appName that is not UTF-8
    }

    auto aliasLock = aliasLocks.lock(alias);
    if (fileExists(scriptPath(alias))) {
        spdlog::info("existing script for {} is going to be overwritten", alias);
    } else {
        spdlog::info("setting script for {}", alias);
    }
    std::string refusal;
    if (!commitScriptPair(alias, content, metadata, refusal)) {
        return {false, refusal};
    }
    {
        std::lock_guard lock(updateMutex);
        scriptUpdates.push_back({alias, content});
    }
    signalWork();
    spdlog::debug("placed script content to queue for {}", alias);
    return {true, ""};
}

bool ScriptingEngine::removeScript(const std::string& alias) {
    if (!isSafeFileAlias(alias)) {
        spdlog::warn("Could not remove lua files for {} in {}", alias, scriptDir);
        return false;
    }
    auto aliasLock = aliasLocks.lock(alias);
    std::error_code luaError;
    std::error_code infoError;
    const bool luaRemoved = fs::remove(scriptPath(alias), luaError) && !luaError;
    const bool infoRemoved = fs::remove(metadataPath(alias), infoError) && !infoError;
    if (!luaRemoved || !infoRemoved) {
        spdlog::warn("Could not remove lua files for {} in {}", alias, scriptDir);
        return false;
    }
    {
        std::lock_guard lock(updateMutex);
        scriptUpdates.push_back({alias, ""});
    }
    signalWork();
    spdlog::debug("active script for {} is going to be removed", alias);
    return true;
}

std::optional<ScriptInfo> ScriptingEngine::getScriptInfo(const std::string& alias) {
    if (!isSafeFileAlias(alias)) {
        return std::nullopt;
    }
    auto aliasLock = aliasLocks.lock(alias);
    const auto luaPath = scriptPath(alias);
    const auto infoPath = metadataPath(alias);
    if (!fileExists(luaPath) || !fileExists(infoPath)) {
        return std::nullopt;
    }
    ScriptInfo info{alias, "", 0, luaPath, isDisabled(alias)};
    {
        std::lock_guard lock(disabledMutex);
        info.running = notRunningAliases.count(alias) == 0;
    }
    std::error_code sizeError;
    const auto size = fs::file_size(luaPath, sizeError);
    if (sizeError) {
        spdlog::warn("could not determine file-size of {}", luaPath);
    } else {
        info.scriptSize = size;
    }
    const auto text = fsutil::readWholeFile(infoPath);
    const nlohmann::json metadata =
        text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
    if (metadata.is_discarded()) {
        spdlog::warn("ScriptingEngine::getScriptInfo({}) could not load metadata from {}", alias, infoPath);
    } else if (const auto appName = metadata.is_object() ? metadata.find("appName") : metadata.end();
               appName == metadata.end() || !appName->is_string()) {
        spdlog::warn("ScriptingEngine::getScriptInfo({}) no valid 'appName' in {}", alias, infoPath);
    } else {
        info.appName = appName->get<std::string>();
    }
    return info;
}

std::vector<std::optional<ScriptInfo>> ScriptingEngine::getAllScriptInfos() {
    std::set<std::string> aliases;
    for (const auto& entry : fs::directory_iterator(scriptDir)) {
        std::error_code typeError;
        if (entry.is_regular_file(typeError) && entry.path().extension() == ".lua") {
            aliases.insert(entry.path().stem().string());
        }
    }
    std::vector<std::optional<ScriptInfo>> infos;
    for (const auto& alias : aliases) {
        infos.push_back(getScriptInfo(alias));
    }
    return infos;
}

}  // namespace veltra::qevo
