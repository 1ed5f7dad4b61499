/*
 * Walks a chain of links one hop at a time, looking at the last component of each path, until
 * lstat fails or finds something other than a link.
 */
#include "common/fs/ResolveLinks.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace fsutil {

std::optional<std::filesystem::path> resolveLinks(const std::filesystem::path& path,
                                                  const std::filesystem::path& root) {
    constexpr int kMaxLinks = 40;  // as the kernel allows
    std::filesystem::path current = path;
    // One pass more than the links allowed: after 40 links, pass 41 can still find the end.
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat entry {};
        if (::lstat(current.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) {
            return current;  // a file, a directory, or nothing yet: the end of the chain
        }
        std::error_code failed;
        const std::filesystem::path target = std::filesystem::read_symlink(current, failed);
        if (failed) {
            return std::nullopt;
        }
        if (target.is_absolute()) {
            current = root / target.relative_path();
        } else {
            current = current.parent_path() / target;
        }
        current = current.lexically_normal();
    }
    // Set so that a caller reading errno, as writeFileThroughLinks does, can name the reason.
    errno = ELOOP;
    return std::nullopt;
}

}  // namespace fsutil
