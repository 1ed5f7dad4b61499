/*
 * Puts the module interfaces on top of system calls and child processes, with no state kept
 * between calls. Failed file operations come back as text, usually through errnoText, which joins
 * the path with the reason in errno. Execute and Pipe both start from commandOf and differ in what
 * they collect: Execute merges the two output streams, while Pipe feeds input and caps each
 * stream, leaving pipeFailure to judge the size.
 */
#include "sealkeeper/Os.h"

#include "sealkeeper/HeldDirectory.h"

#include "common/fs/WriteFile.h"
#include "common/process/ChildProcess.h"

#include "services/skeleton/Log.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace sealkeeper {

namespace {

// Reads errno, so call it before anything else can change it.
std::string errnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Openssl and restart commands have no time limit of their own; this bound
// only keeps a hung command from holding its task for ever.
constexpr std::chrono::minutes kCommandLimit{10};

proc::Command commandOf(const std::string& program, const std::vector<std::string>& args) {
    proc::Command command;
    command.argv.push_back(program);
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.timeout = kCommandLimit;
    return command;
}

}  // namespace

Error RealOS::Hostname(std::string& name) const {
    // Zeroed, with the last byte withheld from the call, so a name that is cut off still ends in a
    // zero.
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
    for (const auto& part : std::filesystem::path(path)) {
        current /= part;
        // For /a/b this tries /, /a and /a/b. Directories already there give EEXIST and keep their
        // mode.
        if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
            return errorOf(errnoText("mkdir", current.string()));
        }
    }
    struct stat st {};
    // EEXIST also comes from a plain file, hence this check; an empty path fails here too. A link
    // to a directory passes.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return errorOf("mkdir " + path + ": not a directory");
    }
    return {};
}

bool RealOS::IsPathNotExisting(const std::string& path) const {
    struct stat st {};
    // Only ENOENT counts as missing: a path that cannot be examined for lack of permission gives
    // false, a dangling link true.
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Error pipeFailure(const std::string& program, const proc::Result& result) {
    if (Error failed = proc::failure(result)) {
        return failed;
    }
    // Exactly 1048576 bytes pass; the extra byte Pipe may keep makes 1048577, which is refused.
    if (result.output.size() > kFileReadLimit) {
        return program + ": wrote more than " + std::to_string(kFileReadLimit) + " bytes";
    }
    return {};
}

proc::Result RealOS::Execute(const std::string& program, const std::vector<std::string>& args) const {
    proc::Command command = commandOf(program, args);
    command.mergeErrorIntoOutput = true;
    return proc::run(command);
}

proc::Result RealOS::Pipe(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input) const {
    proc::Command command = commandOf(program, args);
    command.input = input;
    const auto keepUpTo = [](std::size_t limit) {
        return [limit](std::string_view chunk, std::string& collected) {
            // With a limit of 10 and 8 bytes collected, a chunk of 5 adds 2; once full, nothing is
            // added. The min keeps the unsigned subtraction from wrapping.
            collected.append(chunk.substr(0, limit - std::min(collected.size(), limit)));
        };
    };
    command.onOutput = keepUpTo(kFileReadLimit + 1);
    command.onError = keepUpTo(kFileReadLimit);
    return proc::run(command);
}

Error RealOS::ReadFile(const std::string& path, std::string& content) const {
    // Without O_NOFOLLOW, a link at the path is followed.
    return readRegularFile(AT_FDCWD, path, 0, content);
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
    // Replaces an existing target file in one step; a move between file systems fails.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return errorOf(errnoText("rename " + from + " to", to));
    }
    return {};
}

}  // namespace sealkeeper
