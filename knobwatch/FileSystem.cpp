/*
 * Reads whole files and mode bits through POSIX calls and turns errno into lower-case error texts.
 */
#include "knobwatch/FileSystem.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace knob {

std::string errorText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::optional<std::string> RealFileSystem::readFile(const std::string& path, std::string& error) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "open " + path + ": " + errorText(errno);
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before any data arrives; that is no failure, so the read
        // is repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The text is built before close, which may itself change errno.
            error = "read " + path + ": " + errorText(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

FileStatus RealFileSystem::status(const std::string& path) const {
    struct stat info {};
    // stat follows symbolic links, so the mode is that of the target, and a dangling link counts
    // as a missing file.
    if (::stat(path.c_str(), &info) != 0) {
        return {false, 0, "stat " + path + ": " + errorText(errno)};
    }
    return {true, info.st_mode, {}};
}

}  // namespace knob
