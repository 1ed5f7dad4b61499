/*
 * Keeps a Lua script and a JSON metadata file per device alias in one directory and replaces the
 * two as a pair. A write goes through pending files and a commit marker before the renames, so
 * that repair can tell from the disk whether an interrupted change is to be finished or thrown
 * away. Calls for a single alias check its name, which becomes part of a path, and then hold that
 * alias's lock. Repair takes no lock and deletes pending files, so it has to run before any write
 * starts.
 */
#include "linkvane/pipeline/ScriptStore.h"

#include "common/fs/ReadFile.h"
#include "common/fs/WriteFile.h"
#include "common/text/QuotedText.h"
#include "linkvane/pipeline/SelectorTypes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

namespace veltra::qevo {

namespace {

namespace fs = std::filesystem;

bool fileExists(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error) && !error;
}

// Only the last extension counts: pump1.lua is a script, while .pump1.lua.new and
// .pump1.lua.commit are not, so pending files and markers stay out of the alias lists.
bool isScriptFile(const fs::directory_entry& entry) {
    std::error_code typeError;
    return entry.is_regular_file(typeError) && entry.path().extension() == ".lua";
}

}  // namespace

ScriptStore::ScriptStore(std::string directory) : directory_(std::move(directory)) {}

std::string ScriptStore::scriptPath(const std::string& alias) const {
    return fmt::format("{}/{}.lua", directory_, alias);
}

std::string ScriptStore::metadataPath(const std::string& alias) const {
    return fmt::format("{}/{}_script_info.json", directory_, alias);
}

// Script and metadata are first written beside their places as hidden
// ".<name>.new" files; the marker ".<alias>.lua.commit" then says that both
// are complete and are to be renamed into place. A crash before the marker
// leaves the old pair (the new files are removed at start), a crash after it
// is completed at start.
std::string ScriptStore::pendingPath(const std::string& path) const {
    // dir/pump1.lua becomes dir/.pump1.lua.new. Staying in the target's directory keeps the later
    // rename within one file system, and the leading dot is what repair looks for.
    const fs::path target(path);
    return (target.parent_path() / ("." + target.filename().string() + ".new")).string();
}

std::string ScriptStore::commitMarkerPath(const std::string& alias) const {
    return fmt::format("{}/.{}.lua.commit", directory_, alias);
}

void ScriptStore::repair() {
    std::error_code error;
    // Paths are collected first and acted on afterwards, because it is unspecified whether a
    // directory iterator sees entries that are renamed or removed during its walk.
    std::vector<fs::path> hidden;
    for (fs::directory_iterator entries(directory_, error); !error && entries != fs::directory_iterator();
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
        // .pump1.lua.commit has 17 characters; without the dot and the 11 of the suffix, 5 remain:
        // pump1. The marker's content is not read.
        const auto alias = name.substr(1, name.size() - 1 - std::string_view(".lua.commit").size());
        for (const auto& target : {metadataPath(alias), scriptPath(alias)}) {
            std::error_code renameError;
            // A crash between the two renames leaves only the script pending, so a missing pending
            // file is taken as already in place. The marker outlives this loop, so a crash in here
            // is picked up again at the next start.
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
            // Pending files renamed above are still in the list but gone from the disk; fs::remove
            // then returns false without an error, and nothing is logged for them.
            if (fs::remove(path, removeError) && !removeError) {
                spdlog::info("ScriptingEngine - removed {} left by an interrupted write", path.string());
            }
        }
    }
}

// An empty result can mean a refused alias, an unreadable file or an empty script; the caller
// cannot tell them apart.
std::string ScriptStore::content(const std::string& alias) {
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
bool ScriptStore::commitPair(const std::string& alias, const std::string& content, const std::string& metadata,
                             std::string& refusal) {
    const auto luaPath = scriptPath(alias);
    const auto infoPath = metadataPath(alias);
    const auto pendingLua = pendingPath(luaPath);
    const auto pendingInfo = pendingPath(infoPath);
    const auto marker = commitMarkerPath(alias);
    std::error_code ignored;
    // The marker has to go as well: if it stayed, repair would go on with a change that the caller
    // was told had been refused.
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
    // The order matters: the marker is written only after the script and then the metadata have
    // been written in full, so its presence vouches for both. The || skips it when the metadata
    // fails.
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
            // There was no earlier metadata to put back, so the new one is taken away rather than
            // left without the script it was stored with.
            fs::remove(infoPath, ignored);
        }
        discard();
        refusal = "could not store lua-script";
        return false;
    }
    fs::remove(marker, ignored);
    return true;
}

// Returns an empty string on success, otherwise the reason for the refusal. `whileLocked` runs
// only once both files are in place and before the lock is released, so no other write or remove
// of this alias can come in between.
std::string ScriptStore::write(const std::string& alias, const std::string& appName, const std::string& content,
                               const WhileLocked& whileLocked) {
    if (!isSafeFileAlias(alias)) {
        return "invalid device alias";
    }
    std::string metadata;
    // Built before any file is touched, so a name that cannot be serialised leaves the stored pair
    // as it was.
    try {
        metadata = nlohmann::json{{"appName", appName}}.dump(2);
    } catch (const nlohmann::json::exception&) {
        return "could not store lua-script metadata";  // an appName that is not UTF-8
    }

    auto aliasLock = aliasLocks.lock(alias);
    if (fileExists(scriptPath(alias))) {
        spdlog::info("existing script for {} is going to be overwritten", text::forLog(alias));
    } else {
        spdlog::info("setting script for {}", text::forLog(alias));
    }
    std::string refusal;
    if (!commitPair(alias, content, metadata, refusal)) {
        return refusal;
    }
    if (whileLocked) {
        whileLocked();
    }
    return "";
}

bool ScriptStore::remove(const std::string& alias, const WhileLocked& whileLocked) {
    if (!isSafeFileAlias(alias)) {
        spdlog::warn("Could not remove lua files for {} in {}", text::forLog(alias), directory_);
        return false;
    }
    auto aliasLock = aliasLocks.lock(alias);
    std::error_code luaError;
    std::error_code infoError;
    // Two separate statements, so the metadata is tried even when the script could not be removed.
    // A missing file makes fs::remove return false without an error, so success needs both files
    // to have existed.
    const bool luaRemoved = fs::remove(scriptPath(alias), luaError) && !luaError;
    const bool infoRemoved = fs::remove(metadataPath(alias), infoError) && !infoError;
    if (!luaRemoved || !infoRemoved) {
        spdlog::warn("Could not remove lua files for {} in {}", text::forLog(alias), directory_);
        return false;
    }
    if (whileLocked) {
        whileLocked();
    }
    return true;
}

std::optional<ScriptInfo> ScriptStore::info(const std::string& alias) {
    if (!isSafeFileAlias(alias)) {
        return std::nullopt;
    }
    auto aliasLock = aliasLocks.lock(alias);
    const auto luaPath = scriptPath(alias);
    const auto infoPath = metadataPath(alias);
    if (!fileExists(luaPath) || !fileExists(infoPath)) {
        return std::nullopt;
    }
    // The empty name and the size 0 stay when metadata or size cannot be read; that costs a
    // warning, and the caller still gets the rest.
    ScriptInfo info{alias, "", 0, luaPath};
    std::error_code sizeError;
    const auto size = fs::file_size(luaPath, sizeError);
    if (sizeError) {
        spdlog::warn("could not determine file-size of {}", luaPath);
    } else {
        info.scriptSize = size;
    }
    const auto text = fsutil::readWholeFile(infoPath);
    // With exceptions turned off, malformed text gives a discarded value; an unreadable file is
    // given the same one, so a single test covers both.
    const nlohmann::json metadata =
        text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
    if (metadata.is_discarded()) {
        spdlog::warn("ScriptingEngine::getScriptInfo({}) could not load metadata from {}", alias, infoPath);
    } else if (const auto appName = metadata.is_object() ? metadata.find("appName") : metadata.end();
               appName == metadata.end() || !appName->is_string()) {
        // Valid JSON without a usable name ends here, such as [] or {"appName": 5}.
        spdlog::warn("ScriptingEngine::getScriptInfo({}) no valid 'appName' in {}", alias, infoPath);
    } else {
        info.appName = appName->get<std::string>();
    }
    return info;
}

// Throws std::filesystem::filesystem_error when the directory cannot be read. The set returns the
// names sorted, whatever order the directory lists them in.
std::vector<std::string> ScriptStore::aliases() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory_)) {
        if (isScriptFile(entry)) {
            found.insert(entry.path().stem().string());
        }
    }
    return {found.begin(), found.end()};
}

// Reports directory errors through `error` instead of throwing. Names found before a failure are
// still returned, so the list is complete only when `error` is clear.
std::vector<std::string> ScriptStore::aliases(std::error_code& error) const {
    std::set<std::string> found;
    error.clear();
    fs::directory_iterator entries(directory_, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        if (isScriptFile(*entries)) {
            found.insert(entries->path().stem().string());
        }
    }
    return {found.begin(), found.end()};
}

}  // namespace veltra::qevo
