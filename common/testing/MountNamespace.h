#pragma once

// Mounts a test may make without touching the machine's own: a thread of its
// own in a private mount namespace sees them, and they vanish with it.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace veltra::testing {

// Runs `body` on a new thread in a private mount namespace and waits for it.
// Empty when it ran; otherwise why namespaces are not allowed here (the test
// skips with it).
inline std::string inMountNamespace(const std::function<void()>& body) {
    std::string refused;
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            refused = std::string("mount namespaces are not allowed here: ") + std::strerror(errno);
            return;
        }
        body();
    });
    inside.join();
    return refused;
}

// Binds `path` onto itself read-only (inside a mount namespace).
inline bool bindReadOnly(const std::string& path) {
    return ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Binds the file or directory `source` onto `target`.
inline bool bindOnto(const std::string& source, const std::string& target) {
    return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace veltra::testing
