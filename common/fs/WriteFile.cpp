/*
 * Puts whole files in place and clears up what interrupted writes leave. Both writeFileAtomically
 * overloads and writeFileThroughLinks go through replaceFile, which writes a temporary file,
 * flushes it and renames it. writeFileThroughLinks first resolves the path and turns to
 * rewriteInPlace only when no temporary file could be made. Failures travel in errno until fail
 * turns them into text, so clean-up calls must not disturb it. removeStaleTemporaryFiles relies on
 * the name pattern that replaceFile uses.
 */
#include "common/fs/WriteFile.h"

#include "common/fs/ResolveLinks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fsutil {

namespace {

// Takes the reason from errno, so errno must still hold the failed call's value here. Returns
// false so that a caller can report and leave in one statement.
bool fail(std::string* error, const std::string& what) {
    if (error) {
        *error = what + ": " + std::strerror(errno);
    }
    return false;
}

// A single write may take only part of the data, so this goes on from where the last one stopped.
// Empty content makes no call and succeeds.
bool writeAll(int fd, std::string_view content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

namespace {

// `temporaryErrno` (when given) gets the reason when not even the temporary
// file could be made, 0 otherwise.
bool replaceFile(const std::filesystem::path& path, std::string_view content, std::optional<mode_t> wantedMode,
                 std::string* error, int* temporaryErrno = nullptr) {
    // A bare name such as "settings" has an empty parent, so "." stands in for it, both for the
    // temporary file and for the directory flush.
    const auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string name = path.filename().string();
    // The file must lie in the target's directory because rename cannot cross file systems.
    // mkstemp replaces the X's in this string, which from then on names the real file.
    // temporaryFileTarget parses the same form, so the two must change together.
    std::string pattern = (directory / ("." + name + ".XXXXXX")).string();
    // mkstemp creates the file 0600, so nothing is readable by others before the fchmod.
    const int fd = ::mkstemp(pattern.data());
    if (temporaryErrno) {
        *temporaryErrno = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        return fail(error, "cannot create a temporary file in " + directory.string());
    }
    mode_t mode = 0644;
    if (wantedMode) {
        mode = *wantedMode;
    } else {
        // Keep the permissions an existing file had; new files get the usual 0644.
        struct stat existing {};
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits:
        // 0100640 becomes 0640.
        if (::stat(path.c_str(), &existing) == 0) {
            mode = existing.st_mode & 07777;
        }
    }
    ::fchmod(fd, mode);

    const bool written = writeAll(fd, content) && ::fsync(fd) == 0;
    // close may overwrite errno, so the reason of a failed write or fsync is kept aside.
    const int savedErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        errno = written ? errno : savedErrno;
        ::unlink(pattern.c_str());
        return fail(error, "cannot write " + pattern);
    }
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        // unlink may change errno before fail reads it.
        const int renameErrno = errno;
        ::unlink(pattern.c_str());
        errno = renameErrno;
        return fail(error, "cannot rename into " + path.string());
    }
    // Make the rename itself durable.
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    // The new content is already in place here, so a directory that cannot be opened does not turn
    // the result into a failure.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace

bool writeFileAtomically(const std::filesystem::path& path, std::string_view content, std::string* error) {
    return replaceFile(path, content, std::nullopt, error);
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view content, unsigned mode,
                         std::string* error) {
    return replaceFile(path, content, static_cast<mode_t>(mode), error);
}

namespace {

// Overwrites the existing file from its start and cuts it to the new length,
// for a directory that takes no temporary file beside it.
bool rewriteInPlace(const std::filesystem::path& path, std::string_view content, std::string* error) {
    // Without O_CREAT a missing file is an error, and O_NOFOLLOW refuses a link that appears in
    // the last component after the path was resolved.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return fail(error, "cannot open " + path.string() + " to rewrite it in place");
    }
    // The cut removes the tail of a longer old text: 15 bytes written over 30 leave 15 old ones
    // until ftruncate.
    const bool written = writeAll(fd, content) && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 &&
                         ::fsync(fd) == 0;
    const int savedErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        errno = written ? errno : savedErrno;
        return fail(error, "cannot rewrite " + path.string() + " in place");
    }
    return true;
}

// The reasons that let writeFileThroughLinks fall back to rewriting. 0 is not among them, so a
// failure after the temporary file was made, such as a full disk, leaves the old file alone.
bool cannotTakeTemporaryFile(int error) { return error == EROFS || error == EACCES || error == EPERM; }

}  // namespace

bool writeFileThroughLinks(const std::filesystem::path& path, std::string_view content,
                           const std::filesystem::path& root, FileWriteReport* report, std::string* error) {
    const std::optional<std::filesystem::path> target = resolveLinks(path, root);
    if (!target) {
        return fail(error, "cannot follow the links of " + path.string());
    }
    FileWriteReport done;
    done.target = *target;
    done.followedLink = *target != path;
    int temporaryErrno = 0;
    std::string replaceError;
    bool written = replaceFile(*target, content, std::nullopt, &replaceError, &temporaryErrno);
    if (!written && cannotTakeTemporaryFile(temporaryErrno)) {
        done.method = FileWriteMethod::InPlace;
        std::string inPlaceError;
        written = rewriteInPlace(*target, content, &inPlaceError);
        if (!written) {
            // Both reasons are reported, the refused temporary file first and the refused rewrite
            // after it.
            replaceError += "; " + inPlaceError;
        }
    }
    if (!written) {
        if (error) {
            *error = replaceError;
        }
        return false;
    }
    // Filled in on success only; after a failure the caller's report is unchanged.
    if (report) {
        *report = done;
    }
    return true;
}

namespace {

// The name writeFileAtomically's temporary file of `target` would have, or nothing.
std::optional<std::string_view> temporaryFileTarget(std::string_view name) {
    constexpr std::size_t kRandom = 6;  // mkstemp's XXXXXX
    // The shortest match has 9 characters, as in ".a.Ab12Cd". The length is tested first, so the
    // indexing after it stays in range.
    if (name.size() < 1 + 1 + 1 + kRandom || name.front() != '.' || name[name.size() - kRandom - 1] != '.') {
        return std::nullopt;
    }
    const auto random = name.substr(name.size() - kRandom);
    if (!std::all_of(random.begin(), random.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) {
        return std::nullopt;
    }
    // For ".config.json.Ab12Cd", 19 characters long, this takes 11 from index 1: "config.json".
    // The view points into the caller's string, which must outlive it.
    return name.substr(1, name.size() - kRandom - 2);
}

}  // namespace

std::vector<std::filesystem::path> removeStaleTemporaryFiles(
    const std::filesystem::path& directory, const std::function<bool(std::string_view target)>& isTarget) {
    std::vector<std::filesystem::path> removed;
    std::error_code error;
    // An error ends the scan without throwing, so a missing directory gives an empty list and a
    // later error gives what was removed up to then.
    for (std::filesystem::directory_iterator entries(directory, error), end; !error && entries != end;
         entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        const auto target = temporaryFileTarget(name);
        // is_regular_file looks through links, so it takes the separate is_symlink test to spare a
        // link to a regular file.
        std::error_code typeError;
        // Only our own kind of file: a link or a directory of that name is someone else's.
        if (!target || (isTarget && !isTarget(*target)) || !entries->is_regular_file(typeError) ||
            entries->is_symlink(typeError)) {
            continue;
        }
        std::error_code removeError;
        // remove returns false when it fails or the file is already gone, so such a file is not
        // listed.
        if (std::filesystem::remove(entries->path(), removeError)) {
            removed.push_back(entries->path());
        }
    }
    return removed;
}

}  // namespace fsutil
