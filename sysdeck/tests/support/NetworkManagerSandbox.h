#pragma once

// A real NetworkManager for one test process: nm-sandbox.sh starts it with a
// private D-Bus in a network namespace of its own that holds the gateway's
// Ethernet interfaces (eth0, enp1s0, eth1). The test process then enters that
// namespace itself, in a private mount namespace with the namespace's sysfs on
// /sys, so `ip`, `nmcli` (through DBUS_SYSTEM_BUS_ADDRESS) and /sys/class/net
// all see the sandbox and nothing of the machine. Privileged commands go
// through a recording "sudo" that runs the real command.

#include "common/testing/FakeCommands.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace sysdecktest {

class NetworkManagerSandbox {
public:
    // `work`: a directory of the test's own for the daemons' state.
    explicit NetworkManagerSandbox(std::string work) : work_(std::move(work)) {
        // A name of its own per sandbox: the watcher of an earlier one may
        // still remove its namespace for a moment after that one ended.
        static int made = 0;
        namespace_ = "sysdeck-nm-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    }
    ~NetworkManagerSandbox() {
        if (started_) {
            std::system(("'" + script() + "' stop '" + work_ + "' " + namespace_ + " >/dev/null 2>&1").c_str());
        }
    }
    NetworkManagerSandbox(const NetworkManagerSandbox&) = delete;
    NetworkManagerSandbox& operator=(const NetworkManagerSandbox&) = delete;

    // Empty when the sandbox runs; else why it cannot run here (a reason to skip).
    std::string start() {
        if (::geteuid() != 0) return "needs root for network namespaces";
        for (const char* program : {"/usr/sbin/NetworkManager", "/usr/bin/nmcli", "/usr/bin/dbus-daemon"}) {
            if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
        }
        // Mounts made from here on vanish with the test process.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return "no private mount namespace allowed";
        }
        std::filesystem::create_directories(work_);
        const std::string log = work_ + "/sandbox.log";
        started_ = true;
        const std::string start = "'" + script() + "' start '" + work_ + "' " + namespace_ + " " +
                                  std::to_string(::getpid()) + " >'" + log + "' 2>&1";
        if (std::system(start.c_str()) != 0) {
            return "the NetworkManager sandbox did not start: " + readText(log);
        }
        const int netns = ::open(("/run/netns/" + namespace_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = netns >= 0 && ::setns(netns, CLONE_NEWNET) == 0;
        if (netns >= 0) ::close(netns);
        if (!entered || ::umount2("/sys", MNT_DETACH) != 0 || ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
            return "could not enter the sandbox's network namespace";
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + work_ + "/dbus.sock").c_str(), 1);
        return {};
    }

    // Runs a shell command line (of the test's own) in the sandbox; its exit status.
    static int shell(const std::string& command) { return std::system(command.c_str()); }
    // Its standard output.
    static std::string output(const std::string& command) {
        std::string text;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
            ::pclose(pipe);
        }
        return text;
    }
    static std::string macOf(const std::string& interfaceName) {
        std::string mac = readText("/sys/class/net/" + interfaceName + "/address");
        if (!mac.empty() && mac.back() == '\n') mac.pop_back();
        return mac;
    }

private:
    static std::string script() { return LV_SOURCE_DIR "/sysdeck/tests/support/nm-sandbox.sh"; }
    static std::string readText(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string work_;
    std::string namespace_;
    bool started_ = false;
};

}  // namespace sysdecktest
