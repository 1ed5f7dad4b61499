/*
 * Finds the directory for the program's configuration. An override wins; otherwise the file name
 * of the stored invocation path selects a usable directory under /var/lib, or else one under
 * .config in HOME. Without an override, setInvocationName must have been called first. One mutex
 * guards both stored values.
 */
#include "linkvane/core/config/ConfigLocation.h"

#include <cstdlib>
#include <mutex>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace veltra::qevo {

namespace fs = std::filesystem;

namespace {

std::mutex locationMutex;
std::string invocationName;
std::optional<fs::path> locationOverride;

}  // namespace

void setInvocationName(std::string_view invocationPath) {
    std::lock_guard lock(locationMutex);
    invocationName = std::string(invocationPath);
}

std::string getAppName() {
    std::lock_guard lock(locationMutex);
    // "/opt/bin/tool" gives "tool". A path ending in a slash gives an empty name, which
    // getConfigLocation refuses.
    return fs::path(invocationName).filename().string();
}

fs::path getHomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        throw ConfigLocationError("Could not determine HOME directory");
    }
    return fs::path(home);
}

bool isUsableDirectory(const fs::path& path) {
    std::error_code error;
    const bool directory = fs::is_directory(path, error);
    if (error) {
        // A missing path is the normal "no" and not worth a warning.
        if (error != std::errc::no_such_file_or_directory) {
            spdlog::warn("{}", error.message());
        }
        return false;
    }
    return directory && ::access(path.c_str(), R_OK | W_OK) == 0;
}

void overrideConfigLocation(std::optional<fs::path> directory) {
    std::lock_guard lock(locationMutex);
    locationOverride = std::move(directory);
}

fs::path getConfigLocation() {
    std::optional<fs::path> overridden;
    {
        // Copy the override and release the lock at once: getAppName locks the same non-recursive
        // mutex, so holding it until then would deadlock.
        std::lock_guard lock(locationMutex);
        overridden = locationOverride;
    }
    if (overridden) {
        fs::create_directories(*overridden);
        return *overridden;
    }
    const std::string name = getAppName();
    if (name.empty()) {
        throw ConfigLocationError("Could not determine app-name");
    }
    // The system-wide place is only taken when an installer made it for us.
    const fs::path systemWide = fs::path("/var/lib") / name;
    if (isUsableDirectory(systemWide)) {
        return systemWide;
    }
    const fs::path perUser = getHomeDirectory() / ".config" / name;
    // Creates missing parents too, and an existing directory is no error; other failures throw.
    fs::create_directories(perUser);
    return perUser;
}

}  // namespace veltra::qevo
