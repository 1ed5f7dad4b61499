#pragma once

#include "linkvane/pipeline/AliasLocks.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace veltra::qevo {

// What the REST API reports about one installed script.
struct ScriptInfo {
    std::string deviceAlias;
    std::string appName;
    std::uint64_t scriptSize = 0;
    std::string scriptPath;
    bool disabled = false;  // stopped after repeated failures of its worker
    bool running = true;    // false while no worker can be started for it
};

// The devices' scripts on disk: "<alias>.lua" with its metadata
// "<alias>_script_info.json" in one directory. Callable from any thread: the
// files of one alias are read and written by one caller at a time, aliases
// that could leave the directory are refused, and a pair is replaced whole or
// not at all, also across a crash (see repair).
class ScriptStore {
public:
    // Runs while the alias's files are still locked, so that whoever installs
    // the change sees the changes of one alias in the order they reached the disk.
    using WhileLocked = std::function<void()>;

    explicit ScriptStore(std::string directory);

    const std::string& directory() const { return directory_; }

    // Completes a pair whose storing was committed before a crash and removes
    // what a crash left half-way. For start-up, before anything writes here.
    void repair();

    // The script of `alias`; empty when there is none or it cannot be read.
    std::string content(const std::string& alias);
    // Stores `content` and the metadata naming `appName` as the pair of
    // `alias`. Empty on success (after `whileLocked` ran), else the refusal;
    // on a refusal the previous pair stays as it was.
    std::string write(const std::string& alias, const std::string& appName, const std::string& content,
                      const WhileLocked& whileLocked = {});
    // Removes both files of `alias`; false, with nothing handed on, when
    // either cannot be removed.
    bool remove(const std::string& alias, const WhileLocked& whileLocked = {});
    // The stored facts of `alias` (its `disabled` and `running` left as they
    // start); empty without both files.
    std::optional<ScriptInfo> info(const std::string& alias);

    // The aliases with a ".lua" file, ascending. This one throws
    // std::filesystem::filesystem_error when the directory cannot be walked;
    // the other stores the error and returns what it found before it.
    std::vector<std::string> aliases() const;
    std::vector<std::string> aliases(std::error_code& error) const;

    // Entries of the per-alias file locks (bounded by the requests in flight).
    std::size_t aliasLockEntries() { return aliasLocks.size(); }

private:
    bool commitPair(const std::string& alias, const std::string& content, const std::string& metadata,
                    std::string& refusal);
    std::string scriptPath(const std::string& alias) const;
    std::string metadataPath(const std::string& alias) const;
    std::string pendingPath(const std::string& path) const;
    std::string commitMarkerPath(const std::string& alias) const;

    std::string directory_;
    AliasLocks aliasLocks;
};

}  // namespace veltra::qevo
