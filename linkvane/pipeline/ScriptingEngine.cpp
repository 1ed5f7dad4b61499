#include "linkvane/pipeline/ScriptingEngine.h"

#include "common/fs/AtomicFile.h"
#include "linkvane/pipeline/SelectorTypes.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace veltra::qevo {

namespace {

namespace fs = std::filesystem;

std::string aliasOf(const std::string& masterName, std::int32_t port) {
    return fmt::format("{}port{}", masterName, port);
}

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

bool fileExists(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error) && !error;
}

}  // namespace

ScriptingEngine::ScriptingEngine(std::shared_ptr<dp::event_bus> bus, std::string directory, LuaLimits luaLimits)
    : eventBus(std::move(bus)), scriptDir(std::move(directory)), limits(luaLimits) {
    registrations.push_back(eventBus->register_handler<FilteredMeasurementEvent>(
        this, &ScriptingEngine::onFilteredMeasurementEvent));
    registrations.push_back(
        eventBus->register_handler<ConnectivityEvent>(this, &ScriptingEngine::onConnectivityEvent));
    registrations.push_back(eventBus->register_handler<ConditionEvent>(this, &ScriptingEngine::onConditionEvent));
}

ScriptingEngine::~ScriptingEngine() {
    registrations.clear();
    closeRetiredStates();
    scripts.clear();
}

std::string ScriptingEngine::scriptPath(const std::string& alias) const {
    return fmt::format("{}/{}.lua", scriptDir, alias);
}

std::string ScriptingEngine::metadataPath(const std::string& alias) const {
    return fmt::format("{}/{}_script_info.json", scriptDir, alias);
}

// ---------------------------------------------------------------- engine thread

void ScriptingEngine::run() {
    spdlog::info("ScriptingEngine::run() called! threadId = {}", threadIdAsNumber());
    loadScriptDirectory();
    while (!stopRequested) {
        bool busy = false;
        try {
            applyScriptUpdates();
            busy = processEvents();
        } catch (const std::exception& error) {
            // Whatever went wrong in one pass, the engine thread goes on.
            spdlog::error("ScriptingEngine::run() - {}", error.what());
        }
        pause(busy ? busySleepMs : idleSleepMs);
    }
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

void ScriptingEngine::closeRetiredStates() { retiredStates.clear(); }

void ScriptingEngine::applyScriptUpdates() {
    std::vector<TransformedConditionEvent> reports;
    {
        std::lock_guard lock(updateMutex);
        closeRetiredStates();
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
            retiredStates.push_back(std::move(installed->second.state));
            scripts.erase(installed);
            // With the script gone the device's known units are published once more.
            std::lock_guard queueLock(queueMutex);
            if (auto cached = conditionCache.find(update.alias); cached != conditionCache.end()) {
                const auto& record = cached->second;
                reports.push_back({record.origin, record.portIndex, record.condition, record.vendorId,
                                   record.deviceId, record.iolRev, nowNanoseconds(), record.units});
            }
        }
    }
    for (const auto& report : reports) {
        fireSafely(report);
    }
}

std::unique_ptr<LuaState> ScriptingEngine::createLuaState(const std::string& content, std::string& errorText) const {
    auto state = LuaState::create(content, limits, errorText);
    if (!state && errorText != "could not create luaState") {
        spdlog::error("lua error: {}", errorText);
    }
    return state;
}

bool ScriptingEngine::initScript(const std::string& alias, const std::string& content) {
    if (auto old = scripts.find(alias); old != scripts.end()) {
        retiredStates.push_back(std::move(old->second.state));
        scripts.erase(old);
    }
    try {
        std::string errorText;
        auto state = createLuaState(content, errorText);
        if (!state || !state->hasTransform()) {
            return false;
        }
        scripts[alias] = LoadedScript{std::move(state), true};
        spdlog::debug("initialized lua-script for '{}'", alias);
        return true;
    } catch (const std::exception& error) {
        spdlog::error("{}", error.what());
        return false;
    }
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
        spdlog::error("ScriptingEngine - handler failed for {}: {}", aliasOf(event.masterName, event.port),
                      error.what());
    }
}

void ScriptingEngine::transformMeasurement(const std::string& alias, LoadedScript& script, nlohmann::json& data,
                                           const FilteredMeasurementEvent& event) {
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

    TransformCallInfo info{record.deviceAlias, record.origin,   record.portIndex, record.valid, record.vendorId,
                           record.deviceId,    record.iolRev,   record.condition, std::nullopt};
    if (auto pending = pendingConditionEvents.find(alias); pending != pendingConditionEvents.end()) {
        info.units = pending->second.units;
    }
    try {
        const auto results = script.state->callTransform(info, data);
        if (results.count == 0) {
            return;
        }
        if (results.data) {
            data = *results.data;
        } else {
            spdlog::trace("issue in measurement table returned by script for {}", alias);
        }
        if (results.count != 2) {
            return;
        }
        if (!results.units) {
            spdlog::trace("issue in units table returned by script for {}", alias);
            return;
        }
        spdlog::debug("script for alias {} returned: {}", alias, compact(*results.units));
        pendingConditionEvents[alias] = unitsReport(record, *results.units);
        conditionCache[alias].units = *results.units;
        spdlog::debug("added script adjusted/created unit-info to cache");
    } catch (const LuaException& error) {
        spdlog::error("lua-exception: {}", error.what());
    }
}

bool ScriptingEngine::processEvents() {
    // Scripts run under the queue lock (they read and update the device cache),
    // but the results are fired after it is released, so the bus's lock is never
    // taken inside the queue lock (the gatherers hold it while calling our handlers).
    std::vector<TransformedMeasurementEvent> transformed;
    std::vector<TransformedConditionEvent> reports;
    {
        std::lock_guard lock(queueMutex);
        transformed.reserve(measurementQueue.size());
        while (!measurementQueue.empty()) {
            const FilteredMeasurementEvent& queued = measurementQueue.front();
            const auto alias = aliasOf(queued.masterName, queued.port);
            TransformedMeasurementEvent out{queued.masterName, queued.port, queued.valid, queued.timestamp,
                                            queued.data};
            if (auto script = scripts.find(alias); script != scripts.end()) {
                try {
                    transformMeasurement(alias, script->second, out.data, queued);
                } catch (const std::exception& error) {
                    spdlog::error("ScriptingEngine::processEvents() - {} for {}", error.what(), alias);
                }
            }
            measurementQueue.pop_front();
            transformed.push_back(std::move(out));
        }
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
    return !transformed.empty();
}

// ---------------------------------------------------------------- bus handlers

void ScriptingEngine::onFilteredMeasurementEvent(const FilteredMeasurementEvent& event) {
    std::lock_guard lock(queueMutex);
    measurementQueue.push_back(event);
}

void ScriptingEngine::onConditionEvent(const ConditionEvent& event) {
    const auto alias = aliasOf(event.masterName, event.port);
    spdlog::debug("ScriptingEngine::onConditionEvent() for {}", alias);
    std::lock_guard lock(queueMutex);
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
}

void ScriptingEngine::onConnectivityEvent(const ConnectivityEvent& event) {
    const auto alias = aliasOf(event.masterName, event.port);
    spdlog::debug("ScriptingEngine::onConnectivityEvent() for {}", alias);
    std::lock_guard lock(queueMutex);
    auto cached = conditionCache.find(alias);
    if (cached == conditionCache.end()) {
        conditionCache.emplace(alias, TransformInfo{alias, event.masterName, event.port, false, event.vendorId,
                                                    event.deviceId, event.iolRev, event.condition, nullptr});
        return;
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
}

// ---------------------------------------------------------------- files and REST

std::string ScriptingEngine::checkLuaScriptContent(const std::string& content) const {
    if (content.empty()) {
        spdlog::error("checkLuaScriptContent() called without content");
        return "checkLuaScriptContent() called without content";
    }
    try {
        std::string errorText;
        const auto state = createLuaState(content, errorText);
        if (!state) {
            return errorText;
        }
        if (!state->hasTransform()) {
            return "no transform() function in lua script";
        }
        return "";
    } catch (const std::exception& error) {
        spdlog::error("{}", error.what());
        return error.what();
    }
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
    const auto luaPath = scriptPath(alias);
    const auto infoPath = metadataPath(alias);
    const bool replacing = fileExists(luaPath);
    if (replacing) {
        spdlog::info("existing script for {} is going to be overwritten", alias);
    } else {
        spdlog::info("setting script for {}", alias);
    }
    const auto previous = replacing ? fsutil::readWholeFile(luaPath) : std::nullopt;
    std::string error;
    if (!fsutil::writeFileAtomically(luaPath, content, &error)) {
        spdlog::error("ScriptingEngine::setScript() - {}", error);
        return {false, "could not store lua-script"};
    }
    if (!fsutil::writeFileAtomically(infoPath, metadata, &error)) {
        spdlog::error("ScriptingEngine::setScript() - {}", error);
        // Put the previous script back, so disk and engine keep agreeing.
        std::error_code ignored;
        if (previous) {
            fsutil::writeFileAtomically(luaPath, *previous);
        } else {
            fs::remove(luaPath, ignored);
        }
        return {false, "could not store lua-script metadata"};
    }
    {
        std::lock_guard lock(updateMutex);
        scriptUpdates.push_back({alias, content});
    }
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
    ScriptInfo info{alias, "", 0, luaPath};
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
