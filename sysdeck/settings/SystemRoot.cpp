/*
 * Keeps one root directory for the process, taken on first use from SYSDECK_ROOT or else "/", and
 * puts it before absolute paths; a mutex guards reading and replacing it.
 */
#include "sysdeck/settings/SystemRoot.h"

#include <cstdlib>
#include <mutex>

namespace veltra::qevo {

namespace {

struct RootHolder {
    std::mutex mutex;
    std::string root;
    RootHolder() {
        const char* fromEnvironment = std::getenv("SYSDECK_ROOT");
        root = fromEnvironment && *fromEnvironment ? fromEnvironment : "/";
    }
};

RootHolder& holder() {
    static RootHolder instance;
    return instance;
}

}  // namespace

std::string SystemRoot::root() {
    std::lock_guard lock(holder().mutex);
    return holder().root;
}

void SystemRoot::set(std::string root) {
    std::lock_guard lock(holder().mutex);
    holder().root = root.empty() ? "/" : std::move(root);
}

std::string SystemRoot::path(std::string_view osPath) {
    if (osPath.empty() || osPath.front() != '/') {
        return std::string(osPath);
    }
    std::string base = root();
    if (base == "/") {
        return std::string(osPath);
    }
    // A root of "/tmp/t/" turns "/etc/hosts" into "/tmp/t/etc/hosts", without a double slash.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + std::string(osPath);
}

}  // namespace veltra::qevo
