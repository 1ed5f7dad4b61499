#include "services/skeleton/JsonText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skeleton::detail {

std::string jsonText(const nlohmann::json& value, int indent) {
    const std::string text = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    // These characters only ever occur inside strings, so escaping them leaves the JSON intact.
    for (char c : text) {
        switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<std::string> createFileExclusively(const std::filesystem::path& path, const std::string& content) {
    // The text goes to a private temporary file first and is flushed to disk; the
    // link under the final name then fails when that name exists, so an existing
    // file is never touched and a crash never leaves a half-written one.
    auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string name = path.filename().string();
    std::string temporary = (directory / ("." + name + ".XXXXXX")).string();
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return "open " + path.string() + ": " + std::strerror(errno);
    ::fchmod(fd, 0600);
    const char* data = content.data();
    std::size_t left = content.size();
    bool ok = true;
    while (left > 0 && ok) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
        } else {
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    ok = ok && ::fsync(fd) == 0;
    int savedErrno = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(temporary.c_str());
        return "write " + path.string() + ": " + std::strerror(savedErrno);
    }
    if (::link(temporary.c_str(), path.c_str()) != 0) {
        savedErrno = errno;
        ::unlink(temporary.c_str());
        return "open " + path.string() + ": " + std::strerror(savedErrno);
    }
    ::unlink(temporary.c_str());
    int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return std::nullopt;
}

}  // namespace skeleton::detail
