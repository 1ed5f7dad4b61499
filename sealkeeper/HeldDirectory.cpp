/*
 * Reads and replaces files relative to an open directory descriptor, so that a path changed later
 * cannot lead the work elsewhere. HeldDirectory::open walks to the directory one component at a
 * time, and the other methods then use the descriptor it keeps; the stored path serves for
 * messages and joined names. New content goes into a staged file that is renamed over its target,
 * and leftovers are recognised by their name pattern. PrivateWorkDirectory gives short-lived files
 * a directory of their own, and small helpers turn user names and mode digits into what the system
 * calls take.
 */
#include "sealkeeper/HeldDirectory.h"

#include "common/fs/ReadFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sealkeeper {

namespace {

// Must be called before another library call can change errno.
std::string errnoText() { return std::strerror(errno); }

// Device and inode together name one file system object, whatever path leads to it.
FileIdentity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The length must fit exactly: the stem plus the six characters randomSuffix makes. The two must
// be changed together, or leftovers would no longer be found.
bool isStagedName(const std::string& name) {
    return name.size() == kTempFileStem.size() + 6 && name.rfind(kTempFileStem, 0) == 0;
}

std::string randomSuffix() {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    // A failed or short answer from getrandom falls back to random_device for all six bytes.
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device device;
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
    }
    std::string suffix;
    // The subtraction leaves out the closing null, so there are 62 letters: byte 200 gives 200 %
    // 62 = 14, which is 'O'. Names need only be hard to collide, as O_EXCL settles a clash.
    for (unsigned char b : bytes) suffix += kLetters[b % (sizeof kLetters - 1)];
    return suffix;
}

// write may take less than it was given: if 4 of 10 bytes go out, the next round offers the other
// 6. An interrupted call is repeated, and empty content succeeds without a write.
Error writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errorOf("write: " + errnoText());
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Compares identity, not content. A link is judged as itself, so even a link to our own file does
// not count as ours, nor does a missing name.
bool sameObject(int directory, const std::string& name, const struct stat& ours) {
    struct stat st {};
    return ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && identityOf(st) == identityOf(ours);
}

// Removes what is at `name` unless it is a directory: a link goes without its target being touched.
void removeName(int directory, const std::string& name) { (void)::unlinkat(directory, name.c_str(), 0); }

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

// release empties `other`, so one object is left to close the descriptor. The test for
// self-assignment keeps it from being closed and then taken back.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

std::vector<ProtectedDirectory> protectedDirectories(const std::vector<std::string>& paths) {
    std::vector<ProtectedDirectory> dirs;
    for (const std::string& path : paths) {
        struct stat st {};
        // stat follows links, so the identity stored is that of the directory itself. A path that
        // does not exist adds no entry.
        if (::stat(path.c_str(), &st) == 0) {
            dirs.push_back({path, identityOf(st)});
        }
    }
    return dirs;
}

// A user without a group also brings that user's primary group; a group alone leaves the user
// unset. With both names empty, `owner` keeps its default values.
Error ownerFromNames(const std::string& user, const std::string& group, FileOwner& owner) {
    owner = {};
    // Holds the strings the lookups return. The group lookup may overwrite it, because the user's
    // ids have been copied out by then.
    std::vector<char> buffer(16384);
    if (!user.empty()) {
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
            return errorOf("no user \"" + user + "\"");
        }
        owner.user = found->pw_uid;
        if (group.empty()) {
            owner.group = found->pw_gid;
        }
    }
    if (!group.empty()) {
        struct group entry {};
        struct group* found = nullptr;
        if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
            return errorOf("no group \"" + group + "\"");
        }
        owner.group = found->gr_gid;
    }
    return {};
}

// Reads the decimal digits as octal: 640 becomes (6 * 8 + 4) * 8 + 0 = 416, which is 0640. An
// unsigned int of 32 bits has at most ten digits of three bits each, so the sum fits in 32 bits.
Error modeFromDigits(unsigned digits, mode_t& mode) {
    mode = 0;
    const std::string text = std::to_string(digits);
    for (char c : text) {
        if (c > '7') {
            return errorOf("mode " + text + " is not made of octal digits");
        }
        mode = static_cast<mode_t>(mode * 8 + static_cast<mode_t>(c - '0'));
    }
    // For example 1777 has valid digits but gives 01777, which includes the sticky bit, and is
    // refused.
    if (mode > 0777) {
        return errorOf("mode " + text + " sets more than the permission bits");
    }
    return {};
}

std::string kindOf(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return "a regular file";
        case S_IFDIR: return "a directory";
        case S_IFLNK: return "a link";
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        default: return "an unknown kind of file";
    }
}

// `flags` adds to the open flags, which is how HeldDirectory::read has links refused. `content` is
// changed only on success.
Error readRegularFile(int directory, const std::string& name, int flags, std::string& content) {
    // Non-blocking, so that a FIFO put there opens at once and is then refused.
    UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
    if (!fd) {
        return errorOf("open " + name + ": " + (errno == ELOOP ? std::string("is a link") : errnoText()));
    }
    struct stat st {};
    // Asks the open descriptor, not the name, so the file judged is the one that is read even if
    // the name is given to another file meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        return errorOf("stat " + name + ": " + errnoText());
    }
    if (!S_ISREG(st.st_mode)) {
        return errorOf(name + " is " + kindOf(st.st_mode) + ", not a regular file");
    }
    const auto tooLarge = [&name] {
        return errorOf(name + " holds more than " + std::to_string(kFileReadLimit) + " bytes");
    };
    // Refuses a large file before reading any of it; a file of exactly the limit passes.
    if (static_cast<std::uintmax_t>(st.st_size) > kFileReadLimit) {
        return tooLarge();
    }
    // A file that grows beyond the limit while it is read is refused too.
    int readError = 0;
    std::optional<std::string> text = fsutil::readToEnd(fd.get(), kFileReadLimit, &readError);
    if (!text) {
        if (readError == EFBIG) {
            return tooLarge();
        }
        return errorOf("read " + name + ": " + std::strerror(readError));
    }
    content = std::move(*text);
    return {};
}

// For /var/run/app, with /var/run a link to /run, this opens "/", then "run", then "app", each
// from the one before. `held` is set only at the end, so a failure leaves it as it was.
Error HeldDirectory::open(const std::string& path, const std::vector<ProtectedDirectory>& protect,
                          HeldDirectory& held) {
    // Links the system set up on the way (/var/run) are resolved once; the
    // walk below then takes the result as it stands or refuses it.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) {
        return errorOf("resolve " + path + ": " + errnoText());
    }
    const std::string resolved = real;
    std::free(real);

    const auto refuseProtected = [&protect](const struct stat& st) -> Error {
        for (const ProtectedDirectory& dir : protect) {
            // Runs for the root and for every directory on the way, so a path is refused when it
            // is a protected directory or lies at any depth below one. Identities are compared,
            // not spellings.
            if (dir.identity == identityOf(st)) {
                return errorOf("lies in " + dir.path);
            }
        }
        return {};
    };
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        return errorOf("open /: " + errnoText());
    }
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) {
        return errorOf("stat /: " + errnoText());
    }
    if (Error err = refuseProtected(st)) {
        return err;
    }
    std::string walked;
    for (const auto& part : std::filesystem::path(resolved).relative_path()) {
        const std::string name = part.string();
        walked += "/" + name;
        // A resolved path has no such parts; the test keeps the walk from ever stepping upwards or
        // standing still.
        if (name.empty() || name == "." || name == "..") {
            return errorOf(walked + " is no plain directory name");
        }
        // Opened relative to the parent already held, and without following a link, so a component
        // swapped for a link after realpath ends the walk.
        UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return errorOf(walked + ": " + (errno == ELOOP ? std::string("became a link") : errnoText()));
        }
        if (::fstat(next.get(), &st) != 0) {
            return errorOf("stat " + walked + ": " + errnoText());
        }
        if (Error err = refuseProtected(st)) {
            return err;
        }
        // The move closes the parent, so the walk keeps one directory open between steps.
        current = std::move(next);
    }
    held.fd_ = std::move(current);
    held.path_ = resolved;
    return {};
}

// A missing file is fine, as it will be created. A link is accepted because replace renames over
// it and does not write through it; a directory, device, FIFO or socket is refused.
Error HeldDirectory::checkOutput(const std::string& name) const {
    struct stat st {};
    if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return errorOf("stat " + joinPath(path_, name) + ": " + errnoText());
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        return {};
    }
    return errorOf(joinPath(path_, name) + " is " + kindOf(st.st_mode) + ", not a regular file");
}

Error HeldDirectory::read(const std::string& name, std::string& content) const {
    return readRegularFile(fd(), name, O_NOFOLLOW, content);
}

// Create, write, set owner and mode, sync, rename: until the rename the old file stays in place
// untouched. Steps after a failure are skipped through `err`, so that the cleanup at the end is
// reached.
Error HeldDirectory::replace(const std::string& name, std::string_view content, mode_t mode, const FileOwner& owner,
                             const StagingObserver& observer) const {
    const std::string target = joinPath(path_, name);
    if (Error err = checkOutput(name)) {
        return err;
    }
    std::string staged;
    UniqueFd file;
    // O_EXCL makes an existing name fail with EEXIST, which leads to a new suffix; any other error
    // ends the attempts at once. After 100 taken names it gives up.
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        staged = std::string(kTempFileStem) + randomSuffix();
        // Readable by nobody else until it is complete, whatever `mode` says.
        file = UniqueFd(::openat(fd(), staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) {
            return errorOf("create a file in " + path_ + ": " + errnoText());
        }
    }
    if (!file) {
        return errorOf("create a file in " + path_ + ": no free name");
    }
    if (observer) observer(StagingMoment::Created, fd(), staged);

    struct stat ours {};
    Error err = writeAll(file.get(), content);
    if (!err && ::fstat(file.get(), &ours) != 0) {
        err = errorOf("stat: " + errnoText());
    }
    // An id of -1 means leave as it is, for this test and for fchown. Skipping a change that is
    // not needed lets a process without the right to change owners still write files under its own
    // ids.
    const bool userDiffers = owner.user != static_cast<uid_t>(-1) && ours.st_uid != owner.user;
    const bool groupDiffers = owner.group != static_cast<gid_t>(-1) && ours.st_gid != owner.group;
    if (!err && (userDiffers || groupDiffers)) {
        if (::fchown(file.get(), owner.user, owner.group) != 0) {
            err = errorOf("hand " + target + " to " + std::to_string(owner.user) + ":" + std::to_string(owner.group) +
                          ": " + errnoText());
        }
    }
    // After the owner: a change of owner clears set-id bits, and mode is set last.
    if (!err && ::fchmod(file.get(), mode) != 0) {
        err = errorOf("chmod " + target + ": " + errnoText());
    }
    // The content must reach the disk before the rename, or a crash could leave the target's name
    // on an incomplete file.
    if (!err && ::fsync(file.get()) != 0) {
        err = errorOf("sync " + target + ": " + errnoText());
    }
    if (!err && observer) observer(StagingMoment::Written, fd(), staged);
    // Whoever may write here may have put something else under the staged
    // name meanwhile; only our own file is renamed.
    if (!err && !sameObject(fd(), staged, ours)) {
        err = errorOf("the file staged for " + target + " was replaced before it took its place");
    }
    // Both names are in the same held directory, so the rename is one atomic step: a reader
    // opening the target gets the old file or the new one.
    if (!err && ::renameat(fd(), staged.c_str(), fd(), name.c_str()) != 0) {
        err = errorOf("rename into " + target + ": " + errnoText());
    }
    if (!err && !sameObject(fd(), name, ours)) {
        // Swapped between the check and the rename: what was moved there is not ours.
        removeName(fd(), name);
        // Returns directly because the rename has used up the staged name, so the cleanup below
        // has nothing to do.
        return errorOf("the file staged for " + target + " was replaced before it took its place");
    }
    if (err) {
        // Ours, or a link put in its place: neither stays under our name.
        struct stat st {};
        if (::fstatat(fd(), staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
            removeName(fd(), staged);
        }
    }
    return err;
}

void HeldDirectory::removeStaleStagedFiles() const {
    // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
    // the held one stays open.
    const int copy = ::dup(fd());
    if (copy < 0) return;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return;
    }
    // Names are collected first and removed after the listing, so the directory does not change
    // while it is being read.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        // Links under our names are someone's attempt to redirect a write; removing one leaves its target alone.
        if (isStagedName(name) && ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
            stale.push_back(name);
        }
    }
    ::closedir(dir);
    for (const std::string& name : stale) removeName(fd(), name);
}

namespace {
// Shared by make and removeStale, so that what one creates the other recognises.
constexpr std::string_view kWorkStem = ".sealkeeper-work-";
}

PrivateWorkDirectory::~PrivateWorkDirectory() {
    // Empty when make was not called or failed; then there is nothing to remove.
    if (path_.empty()) return;
    // The files go first because rmdir removes only an empty directory.
    for (const std::string& file : files_) (void)::unlink(file.c_str());
    (void)::rmdir(path_.c_str());
}

Error PrivateWorkDirectory::make(const std::string& parent) {
    std::string pattern = joinPath(parent, std::string(kWorkStem) + "XXXXXX");
    // mkdtemp replaces the six X in place and creates the directory with mode 0700, so other users
    // cannot enter it. `path_` is set only after that worked, which keeps the destructor away from
    // a directory that was not made.
    if (!::mkdtemp(pattern.data())) {
        return errorOf("create a work directory in " + parent + ": " + errnoText());
    }
    path_ = pattern;
    return {};
}

// Needs a successful make. O_EXCL lets each name be written once per work directory; a second
// write of the same name is an error.
Error PrivateWorkDirectory::write(const std::string& name, std::string_view content, std::string& path) {
    path = joinPath(path_, name);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return errorOf("create " + path + ": " + errnoText());
    }
    // Recorded before the content is written, so that a file left incomplete by a failed write is
    // deleted too.
    files_.push_back(path);
    return writeAll(fd.get(), content);
}

// Matches by name alone and cannot tell whether a directory is still in use, so it must not run
// beside other work under the same parent. A parent that cannot be opened gives an empty loop.
void PrivateWorkDirectory::removeStale(const std::string& parent) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
        const std::string name = entry.path().filename().string();
        // The 6 stands for the characters mkdtemp fills in. is_directory follows links, so the
        // separate link test is what keeps a link to a directory from being taken for a work
        // directory.
        if (name.size() == kWorkStem.size() + 6 && name.rfind(kWorkStem, 0) == 0 &&
            entry.is_directory(ec) && !entry.is_symlink(ec)) {
            std::filesystem::remove_all(entry.path(), ec);
        }
    }
}

}  // namespace sealkeeper
