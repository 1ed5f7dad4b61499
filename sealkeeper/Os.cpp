/*
 * Carries out file, directory and command operations on the real system and turns errno values and
 * command endings into error texts. Commands, including the sudo ones that change owner and mode,
 * share runCommand. Output parameters are filled only on success, so a caller's old value survives
 * a failure. WriteTempFile builds on WriteFile and leaves a finished file that Rename can then
 * move into place.
 */
#include "sealkeeper/Os.h"

#include "common/fs/AtomicFile.h"
#include "common/process/ChildProcess.h"

#include "services/skeleton/Log.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace sealkeeper {

namespace {

// Has to be called straight after the failing call, since a later one may overwrite errno.
std::string errnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Openssl and restart commands have no time limit of their own; this bound
// only keeps a hung command from holding its task for ever.
constexpr std::chrono::minutes kCommandLimit{10};

ExecResult runCommand(const std::string& program, const std::vector<std::string>& args) {
    proc::Command command;
    command.argv.push_back(program);
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.timeout = kCommandLimit;
    std::string combined;
    // Both output streams feed one string, so a failing command's messages sit among its normal
    // output. The string is captured by reference and must outlive the run.
    const auto collect = [&combined](std::string_view chunk, std::string&) { combined.append(chunk); };
    command.onOutput = collect;
    command.onError = collect;
    const proc::Result result = proc::run(command);
    ExecResult out{combined, {}};
    // The checks go from the earliest failure on: the program did not start, ran out of time, or
    // ended badly. `error` stays empty only when none applies.
    if (!result.startError.empty()) {
        out.error = "fork/exec " + program + ": " + result.startError;
    } else if (result.timedOut) {
        out.error = program + ": no end within the time limit";
    } else if (const std::string ended = proc::endText(result); !ended.empty()) {
        out.error = ended;
    }
    return out;
}

}  // namespace

Error RealOS::Hostname(std::string& name) const {
    // The zeroed buffer and the size less one keep a terminating zero even if the system cuts a
    // long name short.
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
        return errorOf(std::string("hostname: ") + std::strerror(errno));
    }
    name = buffer;
    return {};
}

Error RealOS::Remove(const std::string& path) const {
    if (::remove(path.c_str()) != 0) {
        return errorOf(errnoText("remove", path));
    }
    return {};
}

Error RealOS::MkdirAll(const std::string& path, unsigned mode) const {
    std::error_code ec;
    std::filesystem::path current;
    // Grows the path one part at a time: "/a/b" tries "/", then "/a", then "/a/b". Parts that
    // exist are accepted and keep their mode; new ones get `mode` less the umask.
    for (const auto& part : std::filesystem::path(path)) {
        current /= part;
        if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
            return errorOf(errnoText("mkdir", current.string()));
        }
    }
    // mkdir reports EEXIST for a plain file too, so the end result is checked to be a directory.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return errorOf("mkdir " + path + ": not a directory");
    }
    return {};
}

bool RealOS::IsPathNotExisting(const std::string& path) const {
    struct stat st {};
    // Only ENOENT counts as not existing; a path hidden by missing permissions gives false. stat
    // follows links, so a link to a missing target counts as not existing.
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Error RealOS::SetChown(const std::string& user, const std::string& group, const std::string& path) const {
    const ExecResult result = runCommand("sudo", {"/usr/bin/chown", user + ":" + group, path});
    if (result.error) {
        skeleton::log::info("chown:{}", result.output);
        skeleton::log::error("{}", *result.error);
    }
    return result.error;
}

Error RealOS::SetChmod(unsigned mode, const std::string& path) const {
    const ExecResult result = runCommand("sudo", {"/usr/bin/chmod", std::to_string(mode), path});
    if (result.error) {
        skeleton::log::info("chmod:{}", result.output);
        skeleton::log::error("{}", *result.error);
    }
    return result.error;
}

ExecResult RealOS::Execute(const std::string& program, const std::vector<std::string>& args) const {
    return runCommand(program, args);
}

Error RealOS::ReadFile(const std::string& path, std::string& content) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return errorOf(errnoText("open", path));
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The input stream is tested, not `text`: inserting an empty file sets the fail bit on `text`,
    // yet it is a valid read with empty content.
    if (in.bad()) {
        return errorOf(errnoText("read", path));
    }
    content = text.str();
    return {};
}

Error RealOS::ReadDir(const std::string& path, std::vector<std::string>& names) const {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        return errorOf(errnoText("open", path));
    }
    names.clear();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorting makes the result the same on each call.
    std::sort(names.begin(), names.end());
    return {};
}

Error RealOS::WriteFile(const std::string& path, const std::string& content, unsigned mode) const {
    std::string error;
    if (!fsutil::writeFileAtomically(path, content, mode, &error)) {
        return errorOf("write " + path + ": " + error);
    }
    return {};
}

Error RealOS::Rename(const std::string& from, const std::string& to) const {
    // An existing target is replaced in one step, but both paths must be on the same file system.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return errorOf(errnoText("rename " + from + " to", to));
    }
    return {};
}

Error RealOS::ResolvePath(const std::string& path, std::string& resolved) const {
    // With a null buffer realpath allocates the result, which is why it is freed below. It fails
    // when the path does not exist.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) {
        return errorOf(errnoText("resolve", path));
    }
    resolved = real;
    std::free(real);
    return {};
}

Error RealOS::WriteTempFile(const std::string& directory, const std::string& content, unsigned mode,
                            std::string& path) const {
    // A short fixed stem, so that any name the directory can hold can also be staged beside it.
    std::string pattern = joinPath(directory, std::string(kTempFileStem) + "XXXXXX");
    // mkstemp creates the file and writes the chosen name over the X's, so from here on `pattern`
    // is the real path.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        return errorOf(errnoText("create a temporary file in", directory));
    }
    // mkstemp creates the file with owner-only access; fchmod sets the exact mode, which the umask
    // does not reduce.
    const bool modeSet = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    // The text is built before close, which could change errno.
    const Error modeError = modeSet ? Error{} : errorOf(errnoText("chmod", pattern));
    ::close(fd);
    Error err = modeError;
    // Empty content needs no second write, because the new file is already empty and has its mode.
    if (!err && !content.empty()) {
        // The name is ours alone now; the content replaces the empty file whole.
        err = WriteFile(pattern, content, mode);
    }
    // On failure the temporary file is removed and `path` is left untouched; on success the caller
    // has to rename or remove it.
    if (err) {
        ::unlink(pattern.c_str());
        return err;
    }
    path = pattern;
    return {};
}

}  // namespace sealkeeper
