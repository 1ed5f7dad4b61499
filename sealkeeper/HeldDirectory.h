#pragma once

// Files written for other applications, in directories their users may
// write too. Whoever owns such a directory can swap any name in it for a
// link at any moment, so nothing here acts on a name twice: the directory is
// opened by walking from "/" one component at a time without following a
// link and held open for the whole write; a file is made by us under a fresh
// name with O_EXCL, given its content, mode and owner through its own
// descriptor, and renamed within the held directory; reads never follow a
// link, never block and stop at a bound.

#include "sealkeeper/Models.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sealkeeper {

// The most a key, certificate, request, template or request file may hold.
inline constexpr std::size_t kFileReadLimit = 1024 * 1024;

// The start of the names staged files get, followed by six characters.
inline constexpr std::string_view kTempFileStem = ".sealkeeper-";

// An open descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Where a file system object is, whatever its names.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A directory no request may write into, nor below.
struct ProtectedDirectory {
    std::string path;
    FileIdentity identity;
};

// The directories at `paths` as they are now; one that cannot be found is left out.
std::vector<ProtectedDirectory> protectedDirectories(const std::vector<std::string>& paths);

// An owner given by name turned into ids; -1 keeps that part as it is.
struct FileOwner {
    uid_t user = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
};

// As chown takes "user:group": an empty user keeps the owner, a user with an
// empty group gets the user's own group, an empty group keeps the group.
Error ownerFromNames(const std::string& user, const std::string& group, FileOwner& owner);

// A mode written as decimal digits that are read as octal ones, as chmod
// reads its argument: 600 is rw-------, 420 is r---w----. Digits 8 and 9, and
// more than the nine permission bits, are refused.
Error modeFromDigits(unsigned digits, mode_t& mode);

// What kind of object `mode` describes, for messages ("a FIFO").
std::string kindOf(mode_t mode);

// Reads a regular file opened at `name` relative to `directory` (AT_FDCWD
// for a path): non-blocking, at most kFileReadLimit bytes, refused when it is
// anything but a regular file. `flags` are added to the open (O_NOFOLLOW).
Error readRegularFile(int directory, const std::string& name, int flags, std::string& content);

// The moments of a staged write, told to an observer (tests race there).
enum class StagingMoment { Created, Written };
using StagingObserver = std::function<void(StagingMoment, int directory, const std::string& stagedName)>;

class HeldDirectory {
public:
    HeldDirectory() = default;

    // Opens `path` (absolute; links in it are resolved first, then the
    // resolved path is walked without following any): refused when a
    // component is a link by then, is not a directory, or is one of
    // `protect` ("lies in <path>").
    static Error open(const std::string& path, const std::vector<ProtectedDirectory>& protect, HeldDirectory& held);

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    // Nothing at `name`, a regular file or a link (which a write replaces,
    // never follows): fine; anything else is refused.
    Error checkOutput(const std::string& name) const;
    // The regular file at `name`, not through a link.
    Error read(const std::string& name, std::string& content) const;
    // Puts `content` at `name` with `mode` and `owner`, replacing what is
    // there as a whole. An error when the staged file was taken away or
    // swapped before its rename; then nothing of ours is left under its name.
    Error replace(const std::string& name, std::string_view content, mode_t mode, const FileOwner& owner,
                  const StagingObserver& observer = {}) const;
    // Regular files of our staged names left here by a run that was killed,
    // and links put under such names.
    void removeStaleStagedFiles() const;

private:
    UniqueFd fd_;
    std::string path_;
};

// A directory of ours, mode 0700, made inside a directory only root writes;
// the files openssl reads go here. Removed with what it holds when it goes.
class PrivateWorkDirectory {
public:
    PrivateWorkDirectory() = default;
    ~PrivateWorkDirectory();
    PrivateWorkDirectory(const PrivateWorkDirectory&) = delete;
    PrivateWorkDirectory& operator=(const PrivateWorkDirectory&) = delete;

    Error make(const std::string& parent);
    // Writes `name` (a plain name) and gives its path.
    Error write(const std::string& name, std::string_view content, std::string& path);
    // Work directories of runs that were killed.
    static void removeStale(const std::string& parent);

private:
    std::string path_;
    std::vector<std::string> files_;
};

}  // namespace sealkeeper
