#pragma once

// Files the uploaded IODDs, one per device type and IO-Link revision, as
// <location>/<vendorId>_<deviceId>_<revision>/iodd.xml, and hands out parsed
// IODDs as shared, immutable objects from a small cache. One store per process
// (getInstance); tests build their own on a private directory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "linkvane/iodd/Iodd.h"

namespace Iodd {

// One entry of a scan of the store.
struct StoredIodd {
    std::string revision;
    uint32_t deviceId = 0;
    uint16_t vendorId = 0;
};

class IoddStore {
public:
    // Results of uploadIodd.
    static constexpr int kUploadStored = 1;
    static constexpr int kUploadUnsupportedRevision = 2;
    static constexpr int kUploadFailed = 0;
    static constexpr std::size_t kCacheLimit = 20;

    // The process-wide store in "iodds" below the configuration location;
    // created on first use (thread-safely). Throws what getConfigLocation
    // throws when there is no configuration directory.
    static IoddStore& getInstance();

    // A store on `location`, which it never creates by itself: the first
    // upload creates it together with the IODD's own directory.
    explicit IoddStore(std::filesystem::path location);

    static std::string makeKey(uint16_t vendorId, uint32_t deviceId, const std::string& revision);

    // The IODD directories, in file-system order. Entries that are no IODD
    // directory are skipped with a warning; never throws. An IODD directory
    // without its file, and what an upload or removal cut short left, are not
    // listed and are cleared away.
    std::vector<StoredIodd> scanStore() const;

    // Parses, checks and stores the complete IODD text: kUploadStored,
    // kUploadUnsupportedRevision (profile revision other than 1.0 / 1.1) or
    // kUploadFailed. The cache learns the IODD only after its file is safely
    // on disk; a failed upload leaves neither file nor cache entry.
    int uploadIodd(const std::string& xmlText);

    // The IODD of that identity, parsed from its file; empty when there is no
    // file, it does not parse or it belongs to another identity. A file that
    // failed once is not parsed (nor logged) again until it changes.
    std::shared_ptr<const Iodd_t> loadIodd(uint16_t vendorId, uint32_t deviceId, const std::string& revision,
                                           bool cacheIt);

    // The gatherers' lookup by the device's IO-Link revision byte (0x10 or
    // 0x11; anything else gives empty without touching cache or disk).
    std::shared_ptr<const Iodd_t> getIodd(uint16_t vendorId, uint32_t deviceId, uint8_t revisionId);

    bool removeIoddFile(uint16_t vendorId, uint32_t deviceId, const std::string& revision);
    bool ioddFileExists(uint16_t vendorId, uint32_t deviceId, const std::string& revision) const;
    // The stored text byte for byte; null when there is no such file.
    std::shared_ptr<const std::string> readIoddFile(uint16_t vendorId, uint32_t deviceId,
                                                    const std::string& revision) const;

    // Empties the cache once it holds kCacheLimit entries. Holders of an
    // IODD keep theirs: the cache only drops its share.
    void trimCache();

    const std::string& location() const { return location_; }
    std::size_t cachedCount() const;

    // True for revision texts that may form a store path: 1 to 16 letters,
    // digits, '.', '_' or '-' (no separators, nothing that leaves the store).
    static bool isValidRevision(const std::string& revision);

private:
    // What a failed file looked like, so the same bytes are not parsed again.
    // (An upload renames a new file into place, so the inode changes too.)
    struct FailedFile {
        uint64_t inode = 0;
        int64_t modifiedNs = 0;
        int64_t size = 0;
        bool operator==(const FailedFile&) const = default;
    };

    std::filesystem::path fileOf(const std::string& key) const;
    bool storeFile(const std::string& key, const std::string& xmlText);
    void removeInterruptedUploads() const;
    void clearLeftovers(const std::vector<std::filesystem::path>& leftovers,
                        const std::vector<std::filesystem::path>& emptied) const;
    void cacheIodd(const std::string& key, std::shared_ptr<const Iodd_t> iodd);
    uint64_t generation() const;
    void rememberFailure(const std::string& key, const FailedFile& file);
    bool failedBefore(const std::string& key, const FailedFile& file) const;

    std::unordered_map<std::string, std::shared_ptr<const Iodd_t>> cache_;
    std::unordered_map<std::string, FailedFile> failures_;
    // Counts uploads and removals. A load that began before one of them does
    // not cache what it read: that could be the file just removed or replaced.
    uint64_t generation_ = 0;
    mutable std::mutex mutex_;  // guards the maps and generation_, only for those operations
    // Uploads and removals change files: one at a time, so a file and its
    // cache entry always come from the same upload. Lookups never take it.
    // Scans take it only to clear away what a crash left.
    mutable std::mutex writeMutex_;
    std::string location_;
};

}  // namespace Iodd
