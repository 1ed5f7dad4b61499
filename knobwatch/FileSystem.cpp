#include "knobwatch/FileSystem.h"

#include "common/fs/ReadFile.h"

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
    // Without waiting (a FIFO would hold the open until a writer came) and without
    // making a terminal the daemon's controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "open " + path + ": " + errorText(errno);
        return std::nullopt;
    }
    const auto refuse = [&](std::string why) {
        error = "read " + path + ": " + std::move(why);
        ::close(fd);
        return std::nullopt;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return refuse(errorText(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return refuse(errorText(EISDIR));
    }
    if (!S_ISREG(info.st_mode)) {
        // A device or a pipe could feed it without end.
        return refuse("not a regular file");
    }
    const auto tooLarge = [&] { return refuse("larger than " + std::to_string(kMaxFileSize) + " bytes"); };
    if (static_cast<std::size_t>(info.st_size) > kMaxFileSize) {
        return tooLarge();
    }
    // A file that grows beyond the limit while it is read is refused too.
    int readError = 0;
    std::optional<std::string> content = fsutil::readToEnd(fd, kMaxFileSize, &readError);
    if (!content) {
        return readError == EFBIG ? tooLarge() : refuse(errorText(readError));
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
