#include "linkvane/api/ScriptingController.h"

#include "common/http/Binding.h"
#include "common/text/QuotedText.h"
#include "linkvane/api/ControllerSupport.h"
#include "linkvane/api/Dtos.h"
#include "linkvane/api/ErrorTable.h"
#include "linkvane/api/Paths.h"

#include <spdlog/spdlog.h>

#include <limits>

namespace veltra::qevo {

namespace {

// An empty info still yields an entry, with empty strings and size 0, so the list keeps one
// element per script. Its disabled and running fields stay unset, because nothing is known about
// them.
ScriptInfoDto toDto(const std::optional<ScriptInfo>& info) {
    ScriptInfoDto dto;
    dto.deviceAlias = info ? info->deviceAlias : "";
    dto.appName = info ? info->appName : "";
    // The size is capped before it is narrowed to 32 bits. Without the cap, a size of 4294967296
    // would wrap to 0; with it, 4294967295 is reported.
    dto.scriptSize = info ? static_cast<std::uint32_t>(
                                std::min<std::uint64_t>(info->scriptSize, std::numeric_limits<std::uint32_t>::max()))
                          : 0;
    // Each shown only when it holds, so the body of a working script stays as it was.
    if (info && info->disabled) {
        dto.disabled = true;
    }
    if (info && !info->running) {
        dto.running = false;
    }
    return dto;
}

}  // namespace

// True means both that the alias names a port and that there is an engine. The callers rely on
// this to use the engine without a null check of their own. A missing engine returns false without
// logging, since the alias is not at fault.
bool ScriptingService::validAlias(const std::string& deviceAlias) const {
    if (!engine) {
        return false;
    }
    if (aliasToPort(deviceAlias)) {
        return true;
    }
    spdlog::error("parsing alias: \"{}\" failed", text::forLog(deviceAlias));
    return false;
}

std::vector<std::optional<ScriptInfo>> ScriptingService::getAllScriptInfos() {
    // Without an engine the list is empty, which a client cannot tell from an engine that has no
    // scripts.
    return engine ? engine->getAllScriptInfos() : std::vector<std::optional<ScriptInfo>>{};
}

std::optional<ScriptInfo> ScriptingService::getScriptInfo(const std::string& deviceAlias) {
    return validAlias(deviceAlias) ? engine->getScriptInfo(deviceAlias) : std::nullopt;
}

bool ScriptingService::removeScript(const std::string& deviceAlias) {
    // The short circuit keeps the engine untouched when the alias is invalid or there is no
    // engine.
    return validAlias(deviceAlias) && engine->removeScript(deviceAlias);
}

std::string ScriptingService::getScriptContent(const std::string& deviceAlias) {
    // The empty string stands for an invalid alias and a missing engine alike, so a caller can
    // only test for emptiness.
    return validAlias(deviceAlias) ? engine->getScriptContent(deviceAlias) : std::string{};
}

std::pair<bool, std::string> ScriptingService::setScript(const std::string& deviceAlias, const std::string& appId,
                                                         const std::string& content) {
    // Only the engine is checked here, not the alias; postScript has done that before calling. A
    // caller other than postScript would have to check the alias itself.
    if (!engine) {
        return {false, "no scripting engine"};
    }
    return engine->setScript(deviceAlias, appId, content);
}

void ScriptingController::addEndpoints(http::Router& router) {
    using http::bind::pathString;
    router.add("GET", paths::kScripting, "getAllScriptInfos", [this](http::Request&) { return getAllScriptInfos(); });
    router.add("GET", paths::kScript, "getScriptInfo",
               [this](http::Request& request) { return getScriptInfo(pathString(request, "deviceAlias")); });
    router.add("DELETE", paths::kScript, "deleteScript",
               [this](http::Request& request) { return deleteScript(pathString(request, "deviceAlias")); }, http::kJsonBody);
    router.add("GET", paths::kScriptContent, "getScriptContent",
               [this](http::Request& request) { return getScriptContent(pathString(request, "deviceAlias")); });
    router.add("POST", paths::kScriptPost, "postScript", [this](http::Request& request) {
        const auto& alias = pathString(request, "deviceAlias");
        return postScript(alias, pathString(request, "appId"), request.body);
    });
}

http::Response ScriptingController::getAllScriptInfos() {
    spdlog::debug("getAllScriptInfo() called");
    std::vector<ScriptInfoDto> list;
    // If the service throws, nothing has been added yet, so the client receives an empty list
    // instead of an error.
    try {
        for (const auto& info : scriptingService->getAllScriptInfos()) {
            list.push_back(toDto(info));
        }
    } catch (const std::exception& e) {
        // A script directory that cannot be walked holds no script we could show.
        spdlog::warn("getAllScriptInfo() could not list the scripts: {}", e.what());
    }
    return jsonAnswer(list);
}

http::Response ScriptingController::getScriptInfo(const std::string& deviceAlias) {
    spdlog::debug("getScriptInfo() called for {}", text::forLog(deviceAlias));
    auto info = scriptingService->getScriptInfo(deviceAlias);
    // Error 304 covers an invalid alias, a missing engine and an engine that returns no
    // information for the alias.
    if (!info) {
        return createErrorResponse(304);
    }
    return jsonAnswer(toDto(info));
}

http::Response ScriptingController::deleteScript(const std::string& deviceAlias) {
    spdlog::debug("deleteScript() called for {}", text::forLog(deviceAlias));
    if (!scriptingService->removeScript(deviceAlias)) {
        return createErrorResponse(304);
    }
    return http::Response::noContent();
}

http::Response ScriptingController::getScriptContent(const std::string& deviceAlias) {
    spdlog::debug("getScriptContent() called for {}", text::forLog(deviceAlias));
    std::string content = scriptingService->getScriptContent(deviceAlias);
    // Empty content is the service's only sign of failure, so a script with no text is also
    // answered with 304. postScript refuses empty content, which keeps such scripts from being
    // stored through this API.
    if (content.empty()) {
        return createErrorResponse(304);
    }
    return http::Response::withBody(200, std::move(content), "text/x-lua");
}

http::Response ScriptingController::postScript(const std::string& deviceAlias, const std::string& appId,
                                               const std::string& content) {
    spdlog::debug("postScript() called for deviceAlias: {}, appId: {}", text::forLog(deviceAlias),
                  text::forLog(appId));
    // The checks run in a fixed order, and the first failure decides the code: alias 304, appId
    // 701, content 208. The alias is tested with aliasToPort directly, so a missing engine is not
    // mistaken for a bad alias; it is reported by setScript below.
    if (!aliasToPort(deviceAlias)) {
        return createErrorResponse(304);
    }
    if (appId.empty()) {
        return createErrorResponse(701);
    }
    if (content.empty()) {
        return createErrorResponse(208);
    }
    auto [ok, message] = scriptingService->setScript(deviceAlias, appId, content);
    // The text returned by the service goes to the client under code 10001, for example "no
    // scripting engine".
    if (!ok) {
        return createErrorResponseWithMessage(10001, message);
    }
    return http::Response::noContent();
}

}  // namespace veltra::qevo
