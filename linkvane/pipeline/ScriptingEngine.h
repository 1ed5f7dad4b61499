#pragma once

#include "common/bus/EventBus.h"
#include "linkvane/core/events/Events.h"
#include "linkvane/core/events/Runnable.h"
#include "linkvane/pipeline/DeviceBatch.h"
#include "common/text/DropReport.h"
#include "linkvane/pipeline/LuaState.h"
#include "linkvane/pipeline/ScriptLog.h"
#include "linkvane/pipeline/ScriptStore.h"
#include "linkvane/pipeline/ScriptWorker.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltra::qevo {

// How scripts are run outside linkvane's process, and the engine's bounds.
struct ScriptingSettings {
    std::string workerProgram = defaultScriptWorkerProgram();
    // Each exchange with a worker (loading a script, one transform call) must answer within this.
    std::chrono::milliseconds callDeadline{500};
    // Address space of one worker (its interpreter state plus the program itself).
    std::size_t workerMemoryBytes = 128u * 1024u * 1024u;
    // Resident memory of all workers together, the acceptance checks of posted
    // scripts included: a worker is started only while what the others really
    // use leaves room for it. LINKVANE_SCRIPT_MEMORY_MB overrides it.
    std::size_t totalWorkerMemoryBytes = 1024u * 1024u * 1024u;
    // The encoded result of one call (data and units) may have this many bytes;
    // a larger one is an error of the script, and the measurement goes out unchanged.
    std::size_t maxResultBytes = 64u * 1024u;
    // Failures after which a script is disabled: a call over its instruction
    // budget, its memory or the result bound, a missed deadline, a dead worker.
    int maxFailures = 3;
    // Measurements waiting for the engine thread; beyond it the oldest are
    // dropped (counted, one warning a second). A pass hands its measurements
    // to the MQTT client at about 10,000 a second, so this many are about
    // 70 ms of sending: under overload what goes out stays well under 100 ms
    // old, while a pass at 8,000 a second (80 and more arrive per 10 ms,
    // plus what arrives while the pass sends) still fits whole.
    std::size_t maxQueuedMeasurements = 700;

    static ScriptingSettings fromEnvironment();
};

// Second stage of the measurement pipeline: runs each device's Lua `transform`
// over its filtered measurements and fires TransformedMeasurementEvent; keeps
// each device's identity and units and fires TransformedConditionEvent with
// the units to publish. Its scripts are those its ScriptStore keeps in the
// script directory (repaired when the engine is made); the REST operations
// below go through the store and hand each change on to the engine thread.
//
// Scripts run in worker processes (linkvane-script-worker), one per device
// with a script, started when the device's first measurement arrives and
// ended when the device disconnects. A worker that misses a deadline, dies or
// exceeds its memory is ended, the measurement goes out unchanged, and the next
// measurement starts a new worker; a call over a bound fails alone. After
// `maxFailures` failures of either kind the script is disabled until it is
// posted again or linkvane restarts. No lock is held while a worker works, so
// the bus handlers never wait for a script, and each device's measurements go
// through its worker on a thread of their own, so no device waits for another's.
class ScriptingEngine : public Runnable {
public:
    ScriptingEngine(std::shared_ptr<dp::event_bus> eventBus, std::string scriptDir, LuaLimits limits = {},
                    ScriptingSettings settings = ScriptingSettings::fromEnvironment());
    ~ScriptingEngine() override;

    // REST operations; callable from any thread while the engine runs.
    std::string getScriptContent(const std::string& alias);
    std::pair<bool, std::string> setScript(const std::string& alias, const std::string& appName,
                                           const std::string& content);
    bool removeScript(const std::string& alias);
    std::optional<ScriptInfo> getScriptInfo(const std::string& alias);
    // One entry per ".lua" file, ascending by alias; throws std::filesystem::filesystem_error
    // when the script directory cannot be walked.
    virtual std::vector<std::optional<ScriptInfo>> getAllScriptInfos();

    // The acceptance check of a posted script: empty when acceptable, else the reason.
    std::string checkLuaScriptContent(const std::string& content) const;

    // Steps of the engine thread, public so that tests can drive a pass directly.
    // A pass started by a test waits for the scripts it called
    // (`untilScriptsAnswer`); the engine's own passes never do.
    void loadScriptDirectory();
    void applyScriptUpdates();
    bool processEvents(bool untilScriptsAnswer = true);

    void onFilteredMeasurementEvent(const FilteredMeasurementEvent& event);
    void onConditionEvent(const ConditionEvent& event);
    void onConnectivityEvent(const ConnectivityEvent& event);

    // Worker processes alive now, acceptance checks included, and what they hold resident.
    int runningWorkers() const { return workers.count(); }
    std::size_t workersResidentBytes() const { return workers.residentBytes(); }
    // Whether the script of `alias` was disabled after repeated worker failures.
    bool isDisabled(const std::string& alias);
    // Entries of the per-alias file locks (bounded by the requests in flight).
    std::size_t aliasLockEntries() { return store.aliasLockEntries(); }
    // Measurements dropped from the full queue so far.
    std::uint64_t droppedMeasurements() { return drops.totalDropped(); }

protected:
    void run() override;
    void wakeForStop() override;

private:
    struct ScriptUpdate {
        std::string alias;
        std::string content;  // empty: remove the script
    };
    struct LoadedScript {
        std::string content;
        std::unique_ptr<ScriptWorker> worker;  // null until the device's measurements need it
        bool workerLoaded = false;             // the worker has run the script's top level
        bool fresh = true;
        int failures = 0;
        bool disabled = false;
        bool startRefused = false;    // no worker for want of memory; told once
        std::uint64_t generation = 0;  // tells a replaced script from its successor
        std::shared_ptr<ScriptLog> log;
    };
    struct TransformInfo {
        std::string deviceAlias;
        std::string origin;
        std::int32_t portIndex = 0;
        bool valid = false;
        std::uint16_t vendorId = 0;
        std::uint32_t deviceId = 0;
        std::string iolRev;
        std::uint8_t condition = 0;
        nlohmann::json units;
    };

    std::unique_ptr<ScriptWorker> startWorker(std::string& error, bool* overBudget = nullptr) const;
    bool initScript(const std::string& alias, const std::string& content);
    void retireDisconnectedWorkers();
    std::unique_ptr<DeviceBatch> prepareBatch(const FilteredMeasurementEvent& event, const std::string& alias,
                                              LoadedScript& script);
    void launchBatch(std::unique_ptr<DeviceBatch> batch, LoadedScript& script);
    void collectBatches(bool all);
    void startWorkerFor(const std::string& alias, LoadedScript& script);
    void countFailures(const std::string& alias, LoadedScript& script, int failures);
    // Queues a change of a stored script and wakes an idle engine for it.
    void queueScriptUpdate(ScriptUpdate update);
    static ConditionEvent unitsReport(const TransformInfo& record, const nlohmann::json& units);
    template <typename Event>
    void fireSafely(const Event& event);

    std::int32_t busySleepMs = 10;
    std::int32_t idleSleepMs = 10;
    std::shared_ptr<dp::event_bus> eventBus;
    ScriptStore store;
    LuaLimits limits;
    ScriptingSettings settings;
    std::vector<dp::handler_registration> registrations;
    std::deque<FilteredMeasurementEvent> measurementQueue;
    text::DropReport drops{"ScriptingEngine - measurement queue full, oldest measurements"};
    std::set<std::string> disconnectedAliases;   // workers to end, under queueMutex
    std::map<std::string, ConditionEvent> pendingConditionEvents;
    std::mutex queueMutex;
    bool workQueued = false;                 // something for the next pass, under queueMutex
    std::condition_variable workArrived;     // with queueMutex
    std::deque<ScriptUpdate> scriptUpdates;
    std::unordered_map<std::string, LoadedScript> scripts;
    std::uint64_t scriptGenerations = 0;
    std::uint64_t batchLaunches = 0;
    // Engine thread only: batches whose threads may still run (one per device
    // at most), those done and not yet fired, and the measurements of devices
    // whose batch still runs (bounded like the queue).
    std::unordered_map<std::string, std::unique_ptr<DeviceBatch>> runningBatches;
    std::vector<std::unique_ptr<DeviceBatch>> pendingLaunches;
    std::vector<std::unique_ptr<DeviceBatch>> finishedBatches;
    std::unordered_map<std::string, std::deque<FilteredMeasurementEvent>> waitingMeasurements;
    std::mutex updateMutex;
    std::unordered_map<std::string, TransformInfo> conditionCache;
    mutable WorkerRegistry workers;
    std::mutex disabledMutex;
    std::set<std::string> disabledAliases;
    std::set<std::string> notRunningAliases;  // scripts without a worker for want of memory
};

}  // namespace veltra::qevo
