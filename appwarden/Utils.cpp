/*
 * Runs commands under sudo without a prompt, looks up files below a chosen root, and builds the
 * mount check and the recursive ownership change on those two abilities. Both public runner calls
 * pass through one private function, which tells a refusal by sudo apart from a failure of the
 * command itself. The mount check and the ownership change take their file system or runner as an
 * argument, so they work the same on a test's root tree.
 */
#include "appwarden/Utils.h"

#include "common/fs/ReadFile.h"
#include "common/process/ChildProcess.h"
#include "services/skeleton/Log.h"

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace appwarden {

namespace log = skeleton::log;

namespace {
// How sudo begins the messages of its own.
const std::string kSudoPrefix = "sudo: ";
}  // namespace

proc::Result SudoCmdRunner::CombinedOutput(const std::string& command, const std::vector<std::string>& args) {
    return run(std::nullopt, command, args);
}

proc::Result SudoCmdRunner::CombinedOutputWithStdin(const std::string& input, const std::string& command,
                                                    const std::vector<std::string>& args) {
    return run(input, command, args);
}

proc::Result SudoCmdRunner::run(std::optional<std::string> input, const std::string& command,
                                const std::vector<std::string>& args) {
    proc::Command c;
    c.argv = {sudo_, "-n", command};
    // Arguments stay separate argv entries, so one holding a space still reaches the command as a
    // single argument.
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.input = std::move(input);
    // The refusal check below looks for sudo's message in the output, and sudo writes it to
    // standard error.
    c.mergeErrorIntoOutput = true;
    // No time-out of our own: a format of a large card takes minutes, and
    // stopping a disk tool half-way would leave the card in a worse state.
    c.timeout = std::chrono::hours(24 * 365);
    proc::Result result = proc::run(c);
    // Status 1 alone proves nothing, since the command may end with it too. A tool that fails with
    // 1 and its own text keeps its status.
    if (result.startError.empty() && result.exitStatus == 1 && result.output.rfind(kSudoPrefix, 0) == 0) {
        // sudo's own refusal (no rule lets the command run without a password,
        // no such command): the command never ran, so its status means nothing.
        std::string reason = result.output.substr(kSudoPrefix.size());
        // Keeps the first line: "sudo: a password is required\n" gives "a password is required".
        // Without a line feed, find returns npos and the whole text stays.
        reason = reason.substr(0, reason.find('\n'));
        std::string commandLine = command;
        for (const auto& arg : args) commandLine += " " + arg;
        result.startError = "sudo -n refused to run \"" + commandLine + "\": " + reason;
        result.exitStatus = -1;
    }
    return result;
}

std::optional<std::string> OsFileSystem::readFile(const std::string& path) const {
    return fsutil::readWholeFile(resolve(path));
}

bool OsFileSystem::exists(const std::string& path, std::string& error) const {
    struct stat st {};
    if (::stat(resolve(path).c_str(), &st) == 0) {
        return true;
    }
    // ENOENT and ENOTDIR plainly mean absent. Another errno, such as EACCES, leaves the question
    // open, so the text is set; otherwise `error` is left untouched and must come in empty.
    if (errno != ENOENT && errno != ENOTDIR) {
        error = std::strerror(errno);
    }
    return false;
}

std::optional<FsStats> OsFileSystem::stats(const std::string& path) const {
    struct statvfs st {};
    if (::statvfs(resolve(path).c_str(), &st) != 0) {
        return std::nullopt;
    }
    // statvfs counts f_blocks in units of f_frsize, so that is the size to multiply by; f_bsize
    // steps in when it is zero.
    return FsStats{st.f_frsize ? st.f_frsize : st.f_bsize, st.f_blocks, st.f_bavail};
}

bool IsMountedAndBtrfs(const FileSystem& fs, const std::string& path) {
    // The groups are device, mount point, type and options, the first four fields of a mount table
    // line.
    static const std::regex mountLine(R"(^(\S*)\s(\S*)\s(\S*)\s(\S*))");
    std::string content;
    if (auto text = fs.readFile("/proc/mounts")) {
        content = std::move(*text);
    } else {
        log::warn("failed opening file: {}", "open /proc/mounts: no such file or directory");
    }
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        // The options must begin with "rw": "rw,relatime" passes, "ro,relatime" does not. An
        // unreadable table leaves no lines, so the answer is false.
        if (std::regex_search(line, m, mountLine) && m[2] == path && m[3] == "btrfs" &&
            m[4].str().rfind("rw", 0) == 0) {
            return true;
        }
    }
    return false;
}

skeleton::Error ChownR(CmdRunner& runner, const std::string& path, const std::string& user) {
    log::info("sudo -n chown -R {} {}", user + ":", path);
    const proc::Result r = runner.CombinedOutput("chown", {"-R", user + ":", path});
    // The caller gets the short reason, such as "exit status 1"; the tool's own output goes to the
    // log.
    const skeleton::Error error = proc::failure(r);
    if (error) {
        log::with({log::err(*error)}).error("sudo -n chown -R  failed with error: {}", r.output);
    }
    return error;
}

}  // namespace appwarden
