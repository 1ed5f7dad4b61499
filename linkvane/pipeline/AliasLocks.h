#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace veltra::qevo {

// One mutex per device alias, so that the files of one device are read and
// written by one thread at a time while other devices go on. Entries are never
// removed: the number of aliases is bounded by the masters and ports.
class AliasLocks {
public:
    [[nodiscard]] std::unique_lock<std::mutex> lock(const std::string& alias) {
        std::shared_ptr<std::mutex> entry;
        {
            std::lock_guard guard(mapMutex_);
            auto& slot = locks_[alias];
            if (!slot) {
                slot = std::make_shared<std::mutex>();
            }
            entry = slot;
        }
        // The map keeps the mutex alive for the life of this object.
        return std::unique_lock<std::mutex>(*entry);
    }

private:
    std::mutex mapMutex_;
    std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace veltra::qevo
