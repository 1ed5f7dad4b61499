#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fsutil {

// Replaces `path` with `content` so that readers (and a crash) only ever see
// the old file or the complete new one: the text goes to a private temporary
// file in the same directory, is flushed to disk, and is renamed into place.
// On failure the old file is untouched, the temporary file is removed and
// `error` (when given) holds the reason.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         std::string* error = nullptr);

// The same, but the new file gets exactly `mode` whatever the old one had; the
// temporary file holds that mode from the start, so a secret is never readable
// by others for a moment.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view content, unsigned mode,
                         std::string* error = nullptr);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// A process that dies between creating the temporary file of writeFileAtomically
// and renaming it leaves ".<name>.XXXXXX" behind. This removes those regular
// files in `directory` (not below it) whose <name> `isTarget` accepts (every
// name when none is given); it is meant for start-up, before anything in this
// process writes there. Returns the files it removed.
std::vector<std::filesystem::path> removeStaleTemporaryFiles(
    const std::filesystem::path& directory, const std::function<bool(std::string_view target)>& isTarget = {});

}  // namespace fsutil
