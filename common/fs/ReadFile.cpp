/*
 * Reads a file or an open descriptor into a string through one loop. readWholeFile opens the path,
 * hands the descriptor to readToEnd without a limit, and closes it whether or not the read
 * succeeded.
 */
#include "common/fs/ReadFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace fsutil {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> text = readToEnd(fd);
    ::close(fd);
    return text;
}

std::optional<std::string> readToEnd(int fd, std::size_t limit, int* error) {
    std::string text;
    char buffer[64 * 1024];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            if (error) {
                *error = errno;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        // Compared with the room left, since a sum could overflow. With limit 204799 and 196608
        // bytes held, 8191 still fit, so a read of 8192 is refused.
        if (static_cast<std::size_t>(got) > limit - text.size()) {
            if (error) {
                *error = EFBIG;
            }
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace fsutil
