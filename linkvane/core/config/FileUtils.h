#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

// Whole-file reads and writes for the rest of linkvane. None of them throws:
// each reports failure as false and logs why. Writes go through a temporary
// file in the same directory that is renamed into place, so a reader or a
// crash sees the old file or the new one, never a part.
namespace veltra::qevo {

bool writeStringToFile(const std::string& path, const std::string& text);

// A null value is refused and leaves the file alone. Text that is not valid
// UTF-8 (device identity strings, for example) is written with U+FFFD in place
// of the bad bytes rather than failing.
bool writeJsonToFile(const std::string& path, const nlohmann::json& value);

// False when the size cannot be found or fewer bytes arrive; `text` is then
// unchanged (no size) or empty (read failure). An empty file gives true.
bool readFileToString(const std::string& path, std::string& text);

// The lines are joined without their line feeds before parsing. False, and
// `value` unchanged, for a missing, empty or unreadable file or invalid JSON.
bool readJsonFile(const std::string& path, nlohmann::json& value);

// The JSON text linkvane writes to its files: members sorted by key, two
// blanks per level, non-ASCII characters as they are, no final line feed.
std::string dumpJsonText(const nlohmann::json& value);

// After a failed write of `path`: true when the file could not even be created
// (its directory is missing or not writable), false when writing it failed.
bool fileCannotBeCreated(const std::string& path);

// At start-up: removes the temporary files that writes of the files `isTarget`
// accepts left in `directory` when linkvane was killed in the middle of one,
// and logs each.
void removeInterruptedWrites(const std::string& directory, const std::function<bool(std::string_view name)>& isTarget);

}  // namespace veltra::qevo
