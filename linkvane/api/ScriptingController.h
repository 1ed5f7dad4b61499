/*
 * Declares the script endpoints and the service between them and the ScriptingEngine. Requests run
 * from controller to service to engine, and the service's methods are virtual, so a subclass can
 * replace it without an engine.
 */
#pragma once

#include "linkvane/api/ApiController.h"
#include "linkvane/pipeline/ScriptingEngine.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltra::qevo {

// Wraps an engine that may be null: without one, lookups come back empty and changes report
// failure.
class ScriptingService {
public:
    explicit ScriptingService(std::shared_ptr<ScriptingEngine> engine) : engine(std::move(engine)) {}
    virtual ~ScriptingService() = default;
    // One entry per script file; empty for a script without its metadata.
    virtual std::vector<std::optional<ScriptInfo>> getAllScriptInfos();
    // Empty for an invalid alias as well as when the engine has nothing to return.
    virtual std::optional<ScriptInfo> getScriptInfo(const std::string& deviceAlias);
    virtual bool removeScript(const std::string& deviceAlias);
    virtual std::string getScriptContent(const std::string& deviceAlias);
    // The flag tells whether the script was accepted; on failure the string holds the reason,
    // which the controller sends to the client.
    virtual std::pair<bool, std::string> setScript(const std::string& deviceAlias, const std::string& appId,
                                                   const std::string& content);

private:
    bool validAlias(const std::string& deviceAlias) const;

    std::shared_ptr<ScriptingEngine> engine;
};

// The devices' Lua scripts.
class ScriptingController : public ApiController {
public:
    // Must be called before requests are served, since the handlers use the service without a null
    // check.
    void setScriptingService(std::shared_ptr<ScriptingService> service) { scriptingService = std::move(service); }
    void addEndpoints(http::Router& router) override;

    http::Response getAllScriptInfos();
    http::Response getScriptInfo(const std::string& deviceAlias);
    http::Response deleteScript(const std::string& deviceAlias);
    http::Response getScriptContent(const std::string& deviceAlias);
    http::Response postScript(const std::string& deviceAlias, const std::string& appId, const std::string& content);

private:
    std::shared_ptr<ScriptingService> scriptingService;
};

}  // namespace veltra::qevo
