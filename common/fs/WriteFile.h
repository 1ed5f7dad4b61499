#pragma once

// Writing whole files: replaced atomically, or through their links (in place
// where the directory takes no temporary file), and the clean-up of the
// temporary files a killed writer left.

#include <filesystem>
#include <functional>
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

// How writeFileThroughLinks put the content in place.
enum class FileWriteMethod {
    // A temporary file beside the file, renamed over it.
    AtomicReplace,
    // The directory could take no temporary file (read-only, no write
    // permission): the existing file was overwritten from its start, cut to
    // the new length and flushed to disk. Readers may see a part-written file.
    InPlace,
};

// Where writeFileThroughLinks wrote and how.
struct FileWriteReport {
    std::filesystem::path target;  // the file the path resolved to
    bool followedLink = false;
    FileWriteMethod method = FileWriteMethod::AtomicReplace;
};

// Writes `content` to the file `path` resolves to (see resolveLinks): a link
// stays a link and the file it names gets the content, replaced atomically in
// that file's own directory as writeFileAtomically does. Where that directory
// cannot take a temporary file, an existing file is overwritten in place
// instead. `report` (when given) says which file was written and how.
bool writeFileThroughLinks(const std::filesystem::path& path, std::string_view content,
                           const std::filesystem::path& root, FileWriteReport* report = nullptr,
                           std::string* error = nullptr);

// A process that dies between creating the temporary file of writeFileAtomically
// and renaming it leaves ".<name>.XXXXXX" behind. This removes those regular
// files in `directory` (not below it) whose <name> `isTarget` accepts (every
// name when none is given); it is meant for start-up, before anything in this
// process writes there. Returns the files it removed.
std::vector<std::filesystem::path> removeStaleTemporaryFiles(
    const std::filesystem::path& directory, const std::function<bool(std::string_view target)>& isTarget = {});

}  // namespace fsutil
