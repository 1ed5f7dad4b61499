#pragma once

// A network of the test's own laid out as on the gateway: the bridge br0
// with the first port eth0 as its member, and the second port eth1. Each
// port is one end of a veth pair whose other end stays up, so every link has
// carrier. They live in a network namespace that comes with a private mount
// namespace, in which /sys shows these interfaces (a sysfs shows the
// interfaces of the namespace that mounted it) and /run is empty, and with a
// PID namespace: whatever runs in it, systemd-networkd included, ends with
// the sandbox, also when the test itself dies. Nothing of the machine's own
// network, mounts or services is touched.
//
// The test thread can step inside (Inside) so that getifaddrs,
// /proc/net/route, /sys and the sockets it opens, and every program it
// starts meanwhile, see the sandbox's network.

#include "common/process/ChildProcess.h"
#include "common/testing/Eventually.h"
#include "common/testing/SpawnedProcess.h"
#include "common/testing/TempDir.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sysdecktest {

class NetworkSandbox {
public:
    static constexpr const char* kBridgeMac = "02:00:00:00:00:b0";
    static constexpr const char* kFirstPortMac = "02:00:00:00:00:e0";
    static constexpr const char* kSecondPortMac = "02:00:00:00:00:e1";
    // systemd-networkd applies a change some time after it was asked to.
    static constexpr std::chrono::seconds kSettle{30};
    static constexpr std::chrono::milliseconds kSettlePoll{100};

    NetworkSandbox() {
        std::filesystem::create_directories(dir_ + "/empty");
        // The holder is killed with the test's thread (setpriv), and everything
        // in the PID namespace with the holder (--kill-child).
        const std::vector<std::string> args = {
            "--pdeathsig", "KILL", "--", "/usr/bin/unshare", "--net", "--mount", "--propagation", "private",
            "--pid", "--fork", "--kill-child=SIGKILL", "--", "/bin/sh", "-c", holderScript(), "sh", dir_};
        if (!holder_.start("/usr/bin/setpriv", args, {}, dir_ + "/holder.log")) {
            failure_ = "could not start setpriv";
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(dir_ + "/ready")) {
            if (holder_.waitForExit(std::chrono::milliseconds(20)) || std::chrono::steady_clock::now() > until) {
                const std::string log = readText(dir_ + "/holder.log");
                // Refused, not broken: a machine or container that withholds
                // namespaces or mounts from the test.
                if (log.find("not permitted") != std::string::npos ||
                    log.find("ermission denied") != std::string::npos) {
                    skipReason_ = "namespaces are not allowed here: " + log;
                } else {
                    failure_ = "the sandbox could not be set up: " + log;
                }
                return;
            }
        }
    }
    ~NetworkSandbox() {
        // The holder's end takes the PID namespace and all in it along; then
        // the namespaces and their mounts have no user left.
        holder_.kill();
        supervisor_.kill();
    }
    NetworkSandbox(const NetworkSandbox&) = delete;
    NetworkSandbox& operator=(const NetworkSandbox&) = delete;

    bool ready() const { return skipReason_.empty() && failure_.empty(); }
    // Not empty when this machine does not let the test make namespaces.
    const std::string& skipReason() const { return skipReason_; }
    const std::string& failure() const { return failure_; }

    // Runs `argv` (absolute program path) inside the sandbox's network and mounts.
    proc::Result run(const std::vector<std::string>& argv) const {
        proc::Command command;
        command.argv = {"/usr/bin/nsenter", "--net=" + nsFile("net"), "--mount=" + nsFile("mnt"), "--"};
        command.argv.insert(command.argv.end(), argv.begin(), argv.end());
        command.timeout = std::chrono::seconds(20);
        return proc::run(command);
    }
    // `ip` with these arguments inside; the error text when it failed, else empty.
    std::string ip(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/sbin/ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        const proc::Result result = run(argv);
        return result.exitStatus == 0 ? std::string() : "ip failed: " + result.error + result.startError;
    }

    // The IPv4 addresses of `interfaceName` in CIDR form, as the kernel lists them.
    std::vector<std::string> addresses(const std::string& interfaceName) const {
        std::vector<std::string> result;
        for (const auto& link : json({"-j", "-4", "addr", "show", "dev", interfaceName})) {
            for (const auto& info : link.value("addr_info", nlohmann::json::array())) {
                result.push_back(info.value("local", "") + "/" + std::to_string(info.value("prefixlen", 0)));
            }
        }
        return result;
    }
    // Gateway and device of every IPv4 default route, "gateway dev".
    std::vector<std::string> defaultRoutes() const {
        std::vector<std::string> result;
        for (const auto& route : json({"-j", "-4", "route", "show", "default"})) {
            result.push_back(route.value("gateway", "") + " " + route.value("dev", ""));
        }
        return result;
    }
    // True once `interfaceName` carries `cidr`; generous bounds, the machine is shared.
    bool waitForAddress(const std::string& interfaceName, const std::string& cidr) const {
        return veltra::testing::eventually([&] { return contains(addresses(interfaceName), cidr); }, kSettle, kSettlePoll);
    }
    // True once there is a default route "gateway dev".
    bool waitForDefaultRoute(const std::string& route) const {
        return veltra::testing::eventually([&] { return contains(defaultRoutes(), route); }, kSettle, kSettlePoll);
    }

    // Makes the operating-system paths /proc and /sys of the system root
    // `root` lead to the live ones, which inside show the sandbox.
    static void showLiveKernelIn(const std::string& root) {
        for (const char* name : {"proc", "sys"}) {
            std::filesystem::create_directory_symlink(std::string("/") + name, root + "/" + name);
        }
    }

    // Lets systemd-networkd run inside on the `.network` files of
    // `unitDirectory`, which it reads in place of /lib/systemd/network. It is
    // (re)started each time restartCommand() runs, and not before.
    std::string superviseNetworkd(const std::string& unitDirectory) {
        const proc::Result bound = run({"/usr/bin/mount", "--bind", unitDirectory, "/lib/systemd/network"});
        if (bound.exitStatus != 0) {
            return "could not bind " + unitDirectory + ": " + bound.error;
        }
        if (::mkfifo(fifo().c_str(), 0600) != 0) {
            return "could not make " + fifo();
        }
        const std::vector<std::string> args = {"--net=" + nsFile("net"), "--mount=" + nsFile("mnt"),
                                               "--pid=" + nsFile("pid_for_children"), "--", "/bin/sh", "-c",
                                               supervisorScript(), "sh", dir_};
        if (!supervisor_.start("/usr/bin/nsenter", args, {}, dir_ + "/supervisor.log")) {
            return "could not start the networkd supervisor";
        }
        return {};
    }
    // A shell line for the fake systemctl: on "restart systemd-networkd" it
    // stops the running networkd and starts a new one.
    std::string restartCommand() const {
        return "case \"$*\" in \"restart systemd-networkd\") timeout 3 sh -c 'echo restart > \"$1\"' sh '" +
               fifo() + "' || { echo 'the networkd supervisor did not answer' >&2; exit 1; } ;; esac";
    }
    std::string networkdLog() const { return readText(dir_ + "/networkd.log") + readText(dir_ + "/supervisor.log"); }

    // The calling thread inside the sandbox's network and mounts while it
    // lives; programs it starts then are inside too.
    class Inside {
    public:
        explicit Inside(const NetworkSandbox& sandbox) {
            ownNet_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            ownMount_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
            ownDirectory_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int net = ::open(sandbox.nsFile("net").c_str(), O_RDONLY | O_CLOEXEC);
            const int mount = ::open(sandbox.nsFile("mnt").c_str(), O_RDONLY | O_CLOEXEC);
            // A mount namespace is joined only by a thread that shares its
            // file-system context with no other thread.
            entered_ = ownNet_ >= 0 && ownMount_ >= 0 && ownDirectory_ >= 0 && net >= 0 && mount >= 0 &&
                       ::unshare(CLONE_FS) == 0 && ::setns(net, CLONE_NEWNET) == 0 &&
                       ::setns(mount, CLONE_NEWNS) == 0;
            if (net >= 0) ::close(net);
            if (mount >= 0) ::close(mount);
        }
        ~Inside() {
            if (ownMount_ >= 0) (void)::setns(ownMount_, CLONE_NEWNS);
            if (ownNet_ >= 0) (void)::setns(ownNet_, CLONE_NEWNET);
            if (ownDirectory_ >= 0) (void)::fchdir(ownDirectory_);
            for (const int fd : {ownNet_, ownMount_, ownDirectory_}) {
                if (fd >= 0) ::close(fd);
            }
        }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        bool entered() const { return entered_; }

    private:
        int ownNet_ = -1;
        int ownMount_ = -1;
        int ownDirectory_ = -1;
        bool entered_ = false;
    };

private:
    // Runs as the first process of the PID namespace; $1 is the sandbox's
    // directory. The read-only /sys with its network part writable is what
    // tells systemd-networkd that no udev will announce the links.
    static std::string holderScript() {
        return "set -e\n"
               "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
               "mount -t tmpfs -o mode=755 tmpfs /run\n"
               "mkdir -p /run/sysfs /run/systemd/netif /run/systemd/network\n"
               "chown systemd-network:systemd-network /run/systemd/netif\n"
               "umount -l /sys\n"
               "mount -t sysfs sysfs /run/sysfs\n"
               "mount -t sysfs -o ro sysfs /sys\n"
               "mount --bind /run/sysfs/devices/virtual/net /sys/devices/virtual/net\n"
               "if [ -d /etc/systemd/network ]; then mount --bind \"$1/empty\" /etc/systemd/network; fi\n"
               "ip link set lo up\n"
               "ip link add br0 address " + std::string(kBridgeMac) + " type bridge\n"
               "ip link add eth0 address " + std::string(kFirstPortMac) + " type veth peer name eth0peer\n"
               "ip link add eth1 address " + std::string(kSecondPortMac) + " type veth peer name eth1peer\n"
               "ip link set eth0 master br0\n"
               "for link in eth0peer eth1peer eth0 eth1 br0; do ip link set \"$link\" up; done\n"
               "touch \"$1/ready\"\n"
               "exec sleep infinity\n";
    }
    // Starts systemd-networkd anew for each line that arrives on the FIFO.
    static std::string supervisorScript() {
        return "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
               "fifo=\"$1/networkd.fifo\"\n"
               "while [ -p \"$fifo\" ]; do\n"
               "  read -r request < \"$fifo\" || continue\n"
               "  if [ -n \"$pid\" ]; then kill -TERM \"$pid\"; wait \"$pid\"; fi\n"
               "  /lib/systemd/systemd-networkd >> \"$1/networkd.log\" 2>&1 < /dev/null &\n"
               "  pid=$!\n"
               "done\n";
    }

    static bool contains(const std::vector<std::string>& texts, const std::string& text) {
        for (const std::string& candidate : texts) {
            if (candidate == text) return true;
        }
        return false;
    }
    std::string nsFile(const char* kind) const {
        return "/proc/" + std::to_string(holder_.pid()) + "/ns/" + kind;
    }
    std::string fifo() const { return dir_ + "/networkd.fifo"; }
    nlohmann::json json(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/sbin/ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        const proc::Result result = run(argv);
        const nlohmann::json parsed = nlohmann::json::parse(result.output, nullptr, false);
        return parsed.is_array() ? parsed : nlohmann::json::array();
    }
    static std::string readText(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    veltra::testing::TempDir tree_{"sysdeck-netns"};
    std::string dir_ = tree_.string();
    proctest::SpawnedProcess holder_;
    proctest::SpawnedProcess supervisor_;
    std::string skipReason_;
    std::string failure_;
};

}  // namespace sysdecktest
