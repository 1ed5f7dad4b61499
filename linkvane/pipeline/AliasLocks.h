#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace veltra::qevo {

// One mutex per device alias, so that the files of one device are read and
// written by one thread at a time while other devices go on. An entry lives
// only while someone holds or waits for it: aliases come from REST paths, and
// a map that kept every alias ever named would grow without bound.
class AliasLocks {
    struct Entry {
        std::mutex mutex;
        std::size_t users = 0;  // holders and waiters, counted under the map's mutex
    };
    using Map = std::map<std::string, Entry>;

public:
    class Guard {
    public:
        Guard(AliasLocks& owner, Map::iterator entry) : owner_(&owner), entry_(entry) { entry_->second.mutex.lock(); }
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ != nullptr) {
                entry_->second.mutex.unlock();
                owner_->release(entry_);
            }
        }

    private:
        AliasLocks* owner_;
        Map::iterator entry_;
    };

    [[nodiscard]] Guard lock(const std::string& alias) {
        Map::iterator entry;
        {
            std::lock_guard guard(mapMutex_);
            entry = locks_.try_emplace(alias).first;
            ++entry->second.users;
        }
        // std::map iterators stay valid while other entries come and go.
        return Guard(*this, entry);
    }

    // Entries in the map now (for tests of the bound).
    std::size_t size() {
        std::lock_guard guard(mapMutex_);
        return locks_.size();
    }

private:
    void release(Map::iterator entry) {
        std::lock_guard guard(mapMutex_);
        if (--entry->second.users == 0) {
            locks_.erase(entry);
        }
    }

    std::mutex mapMutex_;
    Map locks_;
};

}  // namespace veltra::qevo
