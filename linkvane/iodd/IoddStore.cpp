/*
 * Keeps IODD files on disk, one directory per vendor, device and revision, and their parsed models
 * in a memory cache. An upload is checked, written to disk and then cached; a lookup tries the
 * cache and falls back to parsing the file; a scan lists the directories and clears what a crash
 * left. writeMutex_ is held across the disk changes of uploads, removals and scan cleanup, while
 * mutex_ guards cache_, failures_ and generation_ for short moments. Where both are needed,
 * writeMutex_ is taken first. generation_ keeps a slow load from caching a model that an upload or
 * removal has overtaken.
 */
#include "linkvane/iodd/IoddStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/fs/ReadFile.h"
#include "common/fs/WriteFile.h"
#include "linkvane/iodd/ContentHandler.h"
#include "linkvane/core/config/ConfigLocation.h"
#include "linkvane/core/config/FileUtils.h"
#include "linkvane/iodd/IoddParser.h"

namespace Iodd {

namespace fs = std::filesystem;

namespace {
const char* const kFileName = "iodd.xml";

// Reads a decimal number the way the store's directory names were always
// read: leading blanks and a sign allowed, stops at the first non-digit,
// must fit a signed 32-bit integer.
bool parseDirectoryNumber(const std::string& text, long long& value) {
    try {
        // stoi throws both when there is no digit to read and when the number does not fit an int;
        // either way the result is false and `value` stays untouched.
        value = std::stoi(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Empty pieces are kept, so the result has at least one part. "310_1025_1.1" gives three parts,
// and so does "310__1.1x_" cut at its first two underscores plus a fourth, empty one, which makes
// the count wrong for the scan.
std::vector<std::string> splitAtUnderscores(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = name.find('_', start);
        if (pos == std::string::npos) {
            parts.push_back(name.substr(start));
            return parts;
        }
        parts.push_back(name.substr(start, pos - start));
        start = pos + 1;
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Entries of the store under this prefix are IODD directories being filled or
// being removed; after a crash they are leftovers the next scan clears away.
const char* const kPartialPrefix = ".partial-";

// A new, empty, uniquely named directory in the store for `purpose` of `key`.
std::optional<fs::path> makePartialDirectory(const std::string& location, const std::string& purpose,
                                             const std::string& key) {
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable string, and it
    // then holds the final name. The directory lies inside the store so that a later rename stays
    // on one file system. When it cannot be made, both callers take the reason from errno.
    std::string pattern = (fs::path(location) / (kPartialPrefix + purpose + "-" + key + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::nullopt;
    }
    return fs::path(pattern);
}

// Makes a rename in `directory` survive a power cut.
void syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    // Failing to open the directory is passed over: the rename has already taken effect, and only
    // its flush to disk is skipped.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
}  // namespace

IoddStore& IoddStore::getInstance() {
    // Built on the first call, once even when several threads arrive together. The constructor
    // clears interrupted uploads, so that is finished before any caller gets the store.
    static IoddStore store(veltra::qevo::getConfigLocation() / "iodds");
    return store;
}

IoddStore::IoddStore(fs::path location) : location_(location.string()) {
    spdlog::info("IoddStore location: {}", location_);
    removeInterruptedUploads();
}

// An upload that was killed while writing an IODD file leaves the writer's
// temporary file beside it; nothing in this process writes to the store yet.
void IoddStore::removeInterruptedUploads() const {
    std::error_code ec;
    // A store directory that is missing or unreadable sets `ec` at once and the loop body never
    // runs; an error while stepping ends the loop the same way.
    for (fs::directory_iterator it(location_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        // Symbolic links are left out, so the clearing does not follow one to a directory
        // elsewhere.
        if (it->is_directory(typeError) && !it->is_symlink(typeError)) {
            veltra::qevo::removeInterruptedWrites(it->path().string(), [](std::string_view name) { return name == kFileName; });
        }
    }
}

// The key doubles as the directory name and as the index into cache_ and failures_: 310, 1025 and
// "1.1" give "310_1025_1.1". scanStore takes the same form apart again, so the two must change
// together.
std::string IoddStore::makeKey(uint16_t vendorId, uint32_t deviceId, const std::string& revision) {
    return fmt::format("{}_{}_{}", vendorId, deviceId, revision);
}

// The revision becomes part of a directory name, so it is limited to 1 to 16 characters from a set
// without a path separator. The methods that take a revision as text call this before they build a
// path.
bool IoddStore::isValidRevision(const std::string& revision) {
    if (revision.empty() || revision.size() > 16 || revision == "." || revision == "..") {
        return false;
    }
    for (char c : revision) {
        // The ranges are spelled out, which keeps the answer independent of the locale, unlike
        // std::isalnum.
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

fs::path IoddStore::fileOf(const std::string& key) const { return fs::path(location_) / key / kFileName; }

std::size_t IoddStore::cachedCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

// Empties the whole cache at the limit instead of picking single entries. Models already handed
// out live on through their shared_ptr, and getIodd reads a dropped one from disk again. Call it
// before inserting, or it may throw away the entry just added.
void IoddStore::trimCache() {
    std::lock_guard lock(mutex_);
    if (cache_.size() >= kCacheLimit) {
        cache_.clear();
    }
}

// The three changes belong under one lock: the new model replaces the old one, an earlier failure
// for the key is forgotten, and the raised generation tells a loadIodd already under way that what
// it read may be outdated.
void IoddStore::cacheIodd(const std::string& key, std::shared_ptr<const Iodd_t> iodd) {
    std::lock_guard lock(mutex_);
    cache_[key] = std::move(iodd);
    failures_.erase(key);
    ++generation_;
}

uint64_t IoddStore::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void IoddStore::rememberFailure(const std::string& key, const FailedFile& file) {
    std::lock_guard lock(mutex_);
    failures_[key] = file;
}

// Only the same key with the same file identity counts. Once the file differs in inode,
// modification time or size, the answer is false and it is parsed again.
bool IoddStore::failedBefore(const std::string& key, const FailedFile& file) const {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(key);
    return it != failures_.end() && it->second == file;
}

// Works from directory names and the presence of the file; no IODD is parsed. Cleanup candidates
// are only collected during the walk and handled after it, so the directory is not changed by this
// thread while it is being read. On an error the entries gathered so far are still returned.
std::vector<StoredIodd> IoddStore::scanStore() const {
    std::vector<StoredIodd> result;
    std::vector<fs::path> leftovers;
    std::vector<fs::path> emptied;
    try {
        std::error_code ec;
        if (!fs::is_directory(location_, ec)) {
            spdlog::error("Ioddstore location does not exist.");
            return result;
        }
        fs::directory_iterator it(location_, ec);
        if (ec) {
            spdlog::error("IoddStore::scanStore() - cannot read {}: {}", location_, ec.message());
            return result;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) {
                break;
            }
            const fs::path& path = it->path();
            std::string name = path.filename().string();
            // What a crash left half made or half removed is not listed, only cleared away.
            if (name.starts_with(kPartialPrefix)) {
                leftovers.push_back(path);
                continue;
            }
            // Kept apart from `ec`, which has to carry the iterator's own error to the check after
            // the loop.
            std::error_code statusError;
            // status follows symbolic links, so a link to a directory counts as a directory here.
            fs::file_status status = fs::status(path, statusError);
            // Anything else in the store (a note, a half-deleted entry) is
            // passed over, so the IODDs after it are still listed.
            if (!fs::is_directory(status)) {
                spdlog::warn("Expected {} to be a directory! Error: {}", path.string(), statusError.message());
                continue;
            }
            std::vector<std::string> parts = splitAtUnderscores(name);
            long long vendorId = 0;
            long long deviceId = 0;
            if (parts.size() != 3 || !parseDirectoryNumber(parts[0], vendorId) ||
                !parseDirectoryNumber(parts[1], deviceId)) {
                spdlog::warn("IoddStore::scanStore() - skipping {}: not named <vendorId>_<deviceId>_<revision>",
                             path.string());
                continue;
            }
            // Cut to the widths of the listing, such a name would be listed as
            // another device's IODD that can be neither fetched nor removed.
            if (vendorId < 0 || static_cast<unsigned long long>(vendorId) > ContentHandler::kMaxVendorId ||
                deviceId < 0 || static_cast<unsigned long long>(deviceId) > ContentHandler::kMaxDeviceId) {
                // A directory named 65846_1025_1.1 ends here: cut to 16 bits, 65846 would be
                // listed as vendor 310.
                spdlog::warn("IoddStore::scanStore() - skipping {}: vendor id {} or device id {} is no IO-Link id",
                             path.string(), vendorId, deviceId);
                continue;
            }
            std::error_code fileError;
            // This makes the directory a candidate only. The walk holds no lock, so an upload may
            // be adding the file right now; clearLeftovers looks again under the write lock.
            if (!fs::exists(path / kFileName, fileError)) {
                emptied.push_back(path);
                continue;
            }
            // The range check above is what makes both narrowing casts lossless.
            result.push_back(StoredIodd{parts[2], static_cast<uint32_t>(deviceId), static_cast<uint16_t>(vendorId)});
        }
        if (ec) {
            spdlog::warn("IoddStore::scanStore() - listing {} stopped: {}", location_, ec.message());
        }
        if (!leftovers.empty() || !emptied.empty()) {
            clearLeftovers(leftovers, emptied);
        }
    } catch (const std::exception& e) {
        spdlog::error("IoddStore::scanStore() - {}", e.what());
    }
    return result;
}

// Uploads and removals are done while the write lock is held, so nothing found
// here is still in the making. An IODD directory without its file loses only
// what writeFileAtomically may have left, and goes when that leaves it empty.
void IoddStore::clearLeftovers(const std::vector<fs::path>& leftovers, const std::vector<fs::path>& emptied) const {
    std::lock_guard writeLock(writeMutex_);
    std::error_code ec;
    for (const fs::path& path : leftovers) {
        // The upload or removal that owned this directory may have finished between the walk and
        // the lock. The path is then gone already, which remove_all does not treat as an error.
        fs::remove_all(path, ec);
        spdlog::info("IoddStore::scanStore() - cleared {}{}", path.string(), ec ? ": " + ec.message() : "");
    }
    for (const fs::path& dir : emptied) {
        if (fs::exists(dir / kFileName, ec)) {
            continue;
        }
        fsutil::removeStaleTemporaryFiles(dir, [](std::string_view name) { return name == kFileName; });
        // remove, unlike remove_all, refuses a directory that still has content, so files the
        // store did not write keep it in place.
        const bool removed = fs::remove(dir, ec);
        spdlog::info("IoddStore::scanStore() - {} holds no IODD file{}", dir.string(),
                     removed ? ", removed" : ", left alone");
    }
}

// Parsing and all checks come before the write lock, so a long parse does not hold up other
// writers. Disk comes before cache, and a rejected or failed upload leaves the cache as it was.
int IoddStore::uploadIodd(const std::string& xmlText) {
    try {
        std::optional<ParsedUpload> upload = parseIoddUpload(xmlText);
        if (!upload) {
            spdlog::warn("IoddStore::uploadIodd() - Could not parse xml");
            return kUploadFailed;
        }
        Iodd_t* parsed = &upload->iodd;
        // IO-Link vendor ids have 16 bits and device ids 24: any other number
        // would be filed under a name the store can never list again.
        if (parsed->vendorId == 0 || parsed->deviceId == 0 || !upload->identityFits) {
            spdlog::warn("Invalid vendorId:{} or deviceId:{} in IODD", parsed->vendorId, parsed->deviceId);
            return kUploadFailed;
        }
        // These are the same two revisions getIodd can ask for, so a newly supported one has to be
        // added in both places.
        if (parsed->profileRevision != "1.0" && parsed->profileRevision != "1.1") {
            spdlog::warn("Invalid/unsupported profile-revision in IODD: {}  currently supported: 1.0 and 1.1",
                         parsed->profileRevision);
            return kUploadUnsupportedRevision;
        }
        const std::string key = makeKey(parsed->vendorId, parsed->deviceId, parsed->profileRevision);
        // Held until the cache is updated as well. If it were released after storeFile, two
        // uploads of the same IODD could leave one's text on disk and the other's model in the
        // cache.
        std::lock_guard writeLock(writeMutex_);
        if (!storeFile(key, xmlText)) {
            return kUploadFailed;
        }
        trimCache();
        // The model is moved out of `upload`, so from here on its ids and revision are read
        // through `iodd`.
        auto iodd = std::make_shared<const Iodd_t>(std::move(*parsed));
        cacheIodd(key, iodd);
        spdlog::info("Loaded iodd for vendor={}, device={} and revision={}.", iodd->vendorId, iodd->deviceId,
                     iodd->profileRevision);
        return kUploadStored;
    } catch (const std::exception& e) {
        spdlog::error("Invalid iodd {}", fmt::format("(upload: {})", e.what()));
        return kUploadFailed;
    }
}

// The text goes to disk first (temporary name, flush, rename): only an IODD
// that will still be there after a restart enters the cache, and a crash
// leaves either the old state or the whole new IODD under its name.
bool IoddStore::storeFile(const std::string& key, const std::string& xmlText) {
    const fs::path dir = fs::path(location_) / key;
    std::string error;
    std::error_code ec;
    // For an IODD that is already stored only the file inside is replaced; the directory keeps its
    // name, so no directory rename is needed.
    if (fs::is_directory(dir, ec)) {
        if (!fsutil::writeFileAtomically(dir / kFileName, xmlText, &error)) {
            spdlog::warn("Could not create file {}. Error: {}", (dir / kFileName).string(), error);
            return false;
        }
        return true;
    }
    // A new IODD's directory is filled under a temporary name and renamed
    // into place whole.
    fs::create_directories(location_, ec);
    // Stays empty when either step fails, and `ec` then says why: from create_directories
    // directly, or from errno after makePartialDirectory.
    std::optional<fs::path> partial;
    if (!ec) {
        partial = makePartialDirectory(location_, "upload", key);
        if (!partial) {
            ec = std::error_code(errno, std::generic_category());
        }
    }
    if (!partial) {
        spdlog::warn("Could not create internal directory {}. Error: {}", dir.string(), ec.message());
        return false;
    }
    if (!fsutil::writeFileAtomically(*partial / kFileName, xmlText, &error)) {
        spdlog::warn("Could not create file {}. Error: {}", (dir / kFileName).string(), error);
        fs::remove_all(*partial, ec);
        return false;
    }
    // The file is complete before the directory gets its real name, so a scan never lists a
    // half-filled entry. If something other than a directory holds that name, the rename fails and
    // the partial directory is removed again.
    fs::rename(*partial, dir, ec);
    if (ec) {
        spdlog::warn("Could not create internal directory {}. Error: {}", dir.string(), ec.message());
        fs::remove_all(*partial, ec);
        return false;
    }
    syncDirectory(location_);
    return true;
}

// Reads, checks and optionally caches one IODD from disk, without taking the write lock. The model
// is returned even when it is not cached, because `cacheIt` is false or the generation has moved
// on. Null stands for a bad revision, a missing file and a file that fails to parse or match.
std::shared_ptr<const Iodd_t> IoddStore::loadIodd(uint16_t vendorId, uint32_t deviceId, const std::string& revision,
                                                  bool cacheIt) {
    if (!isValidRevision(revision)) {
        spdlog::warn("IoddStore::loadIodd({}, {}, {}) - invalid revision", vendorId, deviceId, revision);
        return nullptr;
    }
    const std::string key = makeKey(vendorId, deviceId, revision);
    const fs::path path = fileOf(key);
    // Has to be read before the file is opened. Say it is 7 here and an upload raises it to 8
    // during the parse: the comparison below then fails, and the older model does not overwrite
    // the uploaded one in the cache. Read after the open, it could already be 8 while the stream
    // still shows the old file.
    const uint64_t generationAtStart = generation();
    // A missing file is not remembered as a failure, so an IODD added later is found on the next
    // call.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return nullptr;
    }
    try {
        struct stat st {};
        FailedFile identity;
        // Asking the open stream rather than the path ties the identity to the very file that is
        // parsed, even if the name is given to a new file meanwhile.
        if (::fstat(::fileno(file.get()), &st) == 0) {
            // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005.
            // The cast comes before the multiplication so that it is done in 64 bits.
            identity = FailedFile{static_cast<uint64_t>(st.st_ino),
                                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                  static_cast<int64_t>(st.st_size)};
        }
        // A broken file is reported once, not on every gatherer cycle; a new
        // upload (or any change of the file) gets it read again.
        if (failedBefore(key, identity)) {
            spdlog::debug("IoddStore::loadIodd({}, {}, {}) - unchanged file failed before", vendorId, deviceId,
                          revision);
            return nullptr;
        }
        std::optional<Iodd_t> parsed = parseIoddStream(file.get());
        file.reset();
        if (!parsed) {
            spdlog::warn("IoddStore::loadIodd({}, {}, {}) - Could not parse xml", vendorId, deviceId, revision);
            rememberFailure(key, identity);
            return nullptr;
        }
        // The directory name is only a claim about the content. A file copied under another
        // device's name would otherwise be served for that device.
        if (parsed->vendorId != vendorId || parsed->deviceId != deviceId) {
            spdlog::warn("IoddStore::loadIodd() - vendorId/deviceId do not match. Expected: {}/{} Got: {}/{}",
                         vendorId, deviceId, parsed->vendorId, parsed->deviceId);
            rememberFailure(key, identity);
            return nullptr;
        }
        if (parsed->profileRevision != revision) {
            spdlog::warn(
                "IoddStore::loadIodd() - Got an unacceptable IODD profile revision: {} for a device with revision: {}",
                parsed->profileRevision, revision);
            rememberFailure(key, identity);
            return nullptr;
        }
        trimCache();
        auto iodd = std::make_shared<const Iodd_t>(std::move(*parsed));
        if (cacheIt) {
            // Comparison and insertion share one lock, so no upload or removal can raise the
            // generation between them.
            std::lock_guard lock(mutex_);
            if (generation_ == generationAtStart) {
                cache_[key] = iodd;
            }
        }
        spdlog::info("Loaded iodd vendor={}, device={}, iodd-revision={} for a device with rev={}", iodd->vendorId,
                     iodd->deviceId, iodd->profileRevision, revision);
        return iodd;
    } catch (const std::exception& e) {
        spdlog::error("Invalid iodd {}", path.string());
        return nullptr;
    }
}

// The revision byte holds major and minor in its two halves, so 0x11 means "1.1". Any other value
// than the two below gives null without touching cache or disk.
std::shared_ptr<const Iodd_t> IoddStore::getIodd(uint16_t vendorId, uint32_t deviceId, uint8_t revisionId) {
    const char* revision = nullptr;
    if (revisionId == 0x10) {
        revision = "1.0";
    } else if (revisionId == 0x11) {
        revision = "1.1";
    } else {
        return nullptr;
    }
    const std::string key = makeKey(vendorId, deviceId, revision);
    {
        // The block ends the lock before loadIodd, which takes mutex_ itself and would otherwise
        // keep other lookups waiting during a parse.
        std::lock_guard lock(mutex_);
        auto it = cache_.find(key);
        if (it != cache_.end()) {
            return it->second;
        }
    }
    // Two threads that miss the same key together both parse the file; the later insertion
    // replaces the earlier one, and each caller keeps a valid model.
    return loadIodd(vendorId, deviceId, revision, true);
}

bool IoddStore::removeIoddFile(uint16_t vendorId, uint32_t deviceId, const std::string& revision) {
    if (!isValidRevision(revision)) {
        spdlog::warn("removeIoddFile({}, {}, {}) invalid revision", vendorId, deviceId, revision);
        return false;
    }
    try {
        const std::string key = makeKey(vendorId, deviceId, revision);
        const fs::path dir = fs::path(location_) / key;
        std::lock_guard writeLock(writeMutex_);
        std::error_code ec;
        // symlink_status looks at the entry itself, so a link whose target is gone still counts as
        // existing.
        if (!fs::exists(fs::symlink_status(dir, ec)) || ec) {
            spdlog::warn("removeIoddFile({}, {}, {}) iodd does not exist or an error occured (ec: {})", vendorId,
                         deviceId, revision, ec.message());
            return false;
        }
        // Out of the listing in one step; the rest is clearing away, which a
        // crash leaves to the next scan.
        std::optional<fs::path> removed = makePartialDirectory(location_, "removed", key);
        if (removed) {
            // POSIX lets a directory replace an empty one, which is what makePartialDirectory has
            // just created, so the entry changes its name in a single step.
            fs::rename(dir, *removed, ec);
            if (ec) {
                // A separate code keeps the rename's error in `ec` for the check and the message
                // below.
                std::error_code ignored;
                fs::remove(*removed, ignored);
            }
        }
        if (!removed || ec) {
            spdlog::warn("removeIoddFile({}, {}, {}) could not remove dir/file (ec: {})", vendorId, deviceId,
                         revision, removed ? ec.message() : std::strerror(errno));
            return false;
        }
        syncDirectory(location_);
        // The result is not checked: the IODD has already left the listing, and what remains under
        // the partial name is cleared by a later scan.
        fs::remove_all(*removed, ec);
        bool erased;
        {
            // Follows the rename on purpose of order: a load that opened the file earlier sees the
            // raised generation and does not cache the removed IODD, and a load that starts later
            // finds no file.
            std::lock_guard lock(mutex_);
            erased = cache_.erase(key) > 0;
            failures_.erase(key);
            ++generation_;
        }
        // An IODD may never have been loaded, or trimCache may have dropped it, so its absence
        // from the cache does not make the removal fail.
        if (erased) {
            spdlog::info("removeIoddFile() key: {} successfully removed from cache!", key);
        } else {
            spdlog::warn("removeIoddFile() could not remove key: {} from cache!", key);
        }
        return true;
    } catch (const std::exception& e) {
        spdlog::error("removeIoddFile({}, {}, {}) - {}", vendorId, deviceId, revision, e.what());
        return false;
    }
}

// Asks the disk and not the cache, and does not parse, so true says nothing about whether the file
// can be loaded. An error during the check counts as absent.
bool IoddStore::ioddFileExists(uint16_t vendorId, uint32_t deviceId, const std::string& revision) const {
    if (!isValidRevision(revision)) {
        return false;
    }
    try {
        const fs::path path = fileOf(makeKey(vendorId, deviceId, revision));
        std::error_code ec;
        bool exists = fs::exists(path, ec) && !ec;
        if (exists) {
            spdlog::trace("iodd file {} exists", path.string());
        } else {
            spdlog::trace("iodd file {} does NOT exists", path.string());
        }
        return exists;
    } catch (const std::exception&) {
        return false;
    }
}

// Returns the stored XML text as it is, bypassing cache and parser, so a file that loadIodd
// rejects can still be read. Null covers an invalid revision, a failed read and an exception
// alike.
std::shared_ptr<const std::string> IoddStore::readIoddFile(uint16_t vendorId, uint32_t deviceId,
                                                           const std::string& revision) const {
    if (!isValidRevision(revision)) {
        return nullptr;
    }
    try {
        std::optional<std::string> text = fsutil::readWholeFile(fileOf(makeKey(vendorId, deviceId, revision)));
        if (!text) {
            return nullptr;
        }
        return std::make_shared<const std::string>(std::move(*text));
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace Iodd
