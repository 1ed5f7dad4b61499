#pragma once

#include "common/bus/event_bus.h"
#include "linkvane/core/events/Events.h"
#include "linkvane/core/events/Runnable.h"
#include "linkvane/pipeline/AliasLocks.h"
#include "linkvane/pipeline/DropReport.h"
#include "linkvane/pipeline/LuaState.h"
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
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltra::qevo {

// What the REST API reports about one installed script.
struct ScriptInfo {
    std::string deviceAlias;
    std::string appName;
    std::uint64_t scriptSize = 0;
    std::string scriptPath;
    bool disabled = false;  // stopped after repeated failures of its worker
};

// How scripts are run outside linkvane's process, and the engine's bounds.
struct ScriptingSettings {
    std::string workerProgram = defaultScriptWorkerProgram();
    // Each exchange with a worker (loading a script, one transform call) must answer within this.
    std::chrono::milliseconds callDeadline{500};
    // Address space of one worker (its interpreter state plus the program itself).
    std::size_t workerMemoryBytes = 128u * 1024u * 1024u;
    // All workers together, the acceptance checks of posted scripts included;
    // LINKVANE_SCRIPT_MEMORY_MB overrides it.
    std::size_t totalWorkerMemoryBytes = 1024u * 1024u * 1024u;
    // Failures of the worker (deadline, crash, memory) after which a script is disabled.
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
// the units to publish. Scripts live as "<alias>.lua" (plus
// "<alias>_script_info.json") in the script directory.
//
// Scripts run in worker processes (linkvane-script-worker), one per device
// with a script, started when the device's first measurement arrives and
// ended when the device disconnects. A worker that misses a deadline, dies or
// exceeds its memory is ended, the measurement goes out unchanged, and the next
// measurement starts a new worker; after `maxFailures` such failures the script
// is disabled until it is posted again or linkvane restarts. No lock is held
// while a worker works, so the bus handlers never wait for a script.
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
    void loadScriptDirectory();
    void applyScriptUpdates();
    bool processEvents();

    void onFilteredMeasurementEvent(const FilteredMeasurementEvent& event);
    void onConditionEvent(const ConditionEvent& event);
    void onConnectivityEvent(const ConnectivityEvent& event);

    // Worker processes alive now, acceptance checks included.
    int runningWorkers() const { return liveWorkers.load(); }
    // Whether the script of `alias` was disabled after repeated worker failures.
    bool isDisabled(const std::string& alias);
    // Entries of the per-alias file locks (bounded by the requests in flight).
    std::size_t aliasLockEntries() { return aliasLocks.size(); }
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
        bool installable = true;  // cleared when the script loads without a transform function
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

    struct DeviceBatch;

    std::unique_ptr<ScriptWorker> startWorker(std::string& error, bool* overBudget = nullptr) const;
    bool initScript(const std::string& alias, const std::string& content);
    void retireDisconnectedWorkers();
    std::vector<DeviceBatch> prepareBatches(std::deque<FilteredMeasurementEvent>& measurements);
    void runBatch(DeviceBatch& batch, LoadedScript& script, std::vector<TransformedMeasurementEvent>& out);
    void startWorkerFor(DeviceBatch& batch, LoadedScript& script);
    bool loadWorker(const std::string& alias, LoadedScript& script, std::string& error);
    void countFailure(const std::string& alias, LoadedScript& script);
    void repairScriptDirectory();
    // Wakes an idle engine for script updates queued outside queueMutex.
    void signalWork();
    bool commitScriptPair(const std::string& alias, const std::string& content, const std::string& metadata,
                          std::string& refusal);
    static ConditionEvent unitsReport(const TransformInfo& record, const nlohmann::json& units);
    template <typename Event>
    void fireSafely(const Event& event);
    std::string scriptPath(const std::string& alias) const;
    std::string metadataPath(const std::string& alias) const;
    std::string pendingPath(const std::string& path) const;
    std::string commitMarkerPath(const std::string& alias) const;

    std::int32_t busySleepMs = 10;
    std::int32_t idleSleepMs = 10;
    std::shared_ptr<dp::event_bus> eventBus;
    std::string scriptDir;
    LuaLimits limits;
    ScriptingSettings settings;
    std::vector<dp::handler_registration> registrations;
    std::deque<FilteredMeasurementEvent> measurementQueue;
    DropReport drops{"ScriptingEngine - measurement queue full, oldest measurements"};
    std::set<std::string> disconnectedAliases;   // workers to end, under queueMutex
    std::map<std::string, ConditionEvent> pendingConditionEvents;
    std::mutex queueMutex;
    bool workQueued = false;                 // something for the next pass, under queueMutex
    std::condition_variable workArrived;     // with queueMutex
    std::deque<ScriptUpdate> scriptUpdates;
    std::unordered_map<std::string, LoadedScript> scripts;
    std::mutex updateMutex;
    std::unordered_map<std::string, TransformInfo> conditionCache;
    AliasLocks aliasLocks;
    mutable std::atomic<int> liveWorkers{0};
    std::mutex disabledMutex;
    std::set<std::string> disabledAliases;
};

}  // namespace veltra::qevo
