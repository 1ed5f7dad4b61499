#pragma once

// Privileged commands through "sudo -n", the mount check and the recursive
// ownership change. Every OS path goes through FileSystem, so tests point the
// service at a temporary root tree.

#include "common/process/ChildProcess.h"
#include "services/skeleton/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace appwarden {

// Runs "sudo -n <command> <args...>". No time-out: a command that hangs blocks its caller.
// The result's output holds standard output and standard error in the order
// written; sudo refusing the command counts as a command that could not
// start (`startError` says so, exitStatus is -1), as the command never ran.
// proc::failure words why a run failed.
class CmdRunner {
public:
    virtual ~CmdRunner() = default;
    virtual proc::Result CombinedOutput(const std::string& command, const std::vector<std::string>& args) = 0;
    // `input` is fed on standard input and then closed: the way keys reach a tool.
    virtual proc::Result CombinedOutputWithStdin(const std::string& input, const std::string& command,
                                                 const std::vector<std::string>& args) = 0;
};

class SudoCmdRunner final : public CmdRunner {
public:
    // `sudo`: the program, looked up in PATH when it has no slash.
    explicit SudoCmdRunner(std::string sudo = "sudo") : sudo_(std::move(sudo)) {}
    proc::Result CombinedOutput(const std::string& command, const std::vector<std::string>& args) override;
    proc::Result CombinedOutputWithStdin(const std::string& input, const std::string& command,
                                         const std::vector<std::string>& args) override;

private:
    proc::Result run(std::optional<std::string> input, const std::string& command,
                     const std::vector<std::string>& args);
    std::string sudo_;
};

struct FsStats {
    std::uint64_t blockSize = 0;
    std::uint64_t blocks = 0;
    std::uint64_t blocksAvailable = 0;  // to unprivileged users
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual std::optional<std::string> readFile(const std::string& path) const = 0;
    // False with `error` set when existence cannot be tested.
    virtual bool exists(const std::string& path, std::string& error) const = 0;
    virtual std::optional<FsStats> stats(const std::string& path) const = 0;
};

// The operating system's files, every absolute path taken below `root`
// (empty: the real root).
class OsFileSystem final : public FileSystem {
public:
    explicit OsFileSystem(std::string root = {}) : root_(std::move(root)) {}
    std::optional<std::string> readFile(const std::string& path) const override;
    bool exists(const std::string& path, std::string& error) const override;
    std::optional<FsStats> stats(const std::string& path) const override;

private:
    std::string resolve(const std::string& path) const { return root_ + path; }
    std::string root_;
};

// True when /proc/mounts holds `path` exactly, as btrfs, mounted read-write.
bool IsMountedAndBtrfs(const FileSystem& fs, const std::string& path);

// "chown -R <user>: <path>": owner `user`, group that user's login group.
skeleton::Error ChownR(CmdRunner& runner, const std::string& path, const std::string& user);

}  // namespace appwarden
