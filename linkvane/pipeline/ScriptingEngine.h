#pragma once

#include "common/bus/event_bus.h"
#include "linkvane/core/events/Events.h"
#include "linkvane/core/events/Runnable.h"
#include "linkvane/pipeline/AliasLocks.h"
#include "linkvane/pipeline/LuaState.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
};

// Second stage of the measurement pipeline: runs each device's Lua `transform`
// over its filtered measurements and fires TransformedMeasurementEvent; keeps
// each device's identity and units and fires TransformedConditionEvent with
// the units to publish. Scripts live as "<alias>.lua" (plus
// "<alias>_script_info.json") in the script directory.
//
// Interpreter states are created, called and closed only on the engine thread;
// the bus handlers and the REST operations only queue work for it.
class ScriptingEngine : public Runnable {
public:
    ScriptingEngine(std::shared_ptr<dp::event_bus> eventBus, std::string scriptDir, LuaLimits limits = {});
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

protected:
    void run() override;

private:
    struct ScriptUpdate {
        std::string alias;
        std::string content;  // empty: remove the script
    };
    struct LoadedScript {
        std::unique_ptr<LuaState> state;
        bool fresh = true;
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

    std::unique_ptr<LuaState> createLuaState(const std::string& content, std::string& errorText) const;
    bool initScript(const std::string& alias, const std::string& content);
    void closeRetiredStates();
    void transformMeasurement(const std::string& alias, LoadedScript& script, nlohmann::json& data,
                              const FilteredMeasurementEvent& event);
    static ConditionEvent unitsReport(const TransformInfo& record, const nlohmann::json& units);
    template <typename Event>
    void fireSafely(const Event& event);
    std::string scriptPath(const std::string& alias) const;
    std::string metadataPath(const std::string& alias) const;

    std::int32_t busySleepMs = 10;
    std::int32_t idleSleepMs = 10;
    std::shared_ptr<dp::event_bus> eventBus;
    std::string scriptDir;
    LuaLimits limits;
    std::vector<dp::handler_registration> registrations;
    std::deque<FilteredMeasurementEvent> measurementQueue;
    std::map<std::string, ConditionEvent> pendingConditionEvents;
    std::mutex queueMutex;
    std::deque<ScriptUpdate> scriptUpdates;
    std::unordered_map<std::string, LoadedScript> scripts;
    std::mutex updateMutex;
    std::vector<std::unique_ptr<LuaState>> retiredStates;
    std::unordered_map<std::string, TransformInfo> conditionCache;
    AliasLocks aliasLocks;
};

}  // namespace veltra::qevo
