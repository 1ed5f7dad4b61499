#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace knob {

// What the daemon asks of the file system at start: whole files and the mode
// bits of a path. Errors read like "stat /path: no such file or directory".
struct FileStatus {
    bool ok = false;
    mode_t mode = 0;
    std::string error;
};

// The most a configuration file may hold; anything larger is no configuration.
inline constexpr std::size_t kMaxFileSize = 1024 * 1024;

class IFileSystem {
public:
    virtual ~IFileSystem() = default;
    // The whole of a regular file of at most kMaxFileSize bytes, or nothing with
    // `error` set.
    virtual std::optional<std::string> readFile(const std::string& path, std::string& error) const = 0;
    virtual FileStatus status(const std::string& path) const = 0;
};

class RealFileSystem final : public IFileSystem {
public:
    std::optional<std::string> readFile(const std::string& path, std::string& error) const override;
    FileStatus status(const std::string& path) const override;
};

// "No such file or directory" -> "no such file or directory": system error texts
// as the daemon's messages write them.
std::string errorText(int error);

}  // namespace knob
