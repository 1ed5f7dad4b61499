/*
 * Checks the back-end's system operations at three depths. Most tests let it start real processes
 * but put recording fakes in place of the programs, then compare the recorded arguments and their
 * order with what the host name, power and ping calls should run. One test swaps in utilities that
 * throw, to show that a failure turns into a return value and a log line. The last runs the
 * installed ping inside a private network namespace, where the exit status comes from the real
 * program.
 */
#include "sysdeck/settings/SettingsServiceDebian.h"
#include "common/testing/LogCapture.h"
#include "common/testing/FakeCommands.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace veltra::qevo {
namespace {

using Argv = std::vector<std::string>;
using namespace std::chrono_literals;

// These lists are the arguments sudo receives, without "sudo" itself. With -n sudo fails at once
// where it would otherwise ask for a password, which nobody could type in a service.
const Argv kHostnamectl = {"-n", "hostnamectl", "--no-ask-password", "set-hostname", "edge"};
const Argv kCertificateCheck = {"-n", LV_SEALKEEPER_PROGRAM, "--trigger-check"};
const Argv kAvahiRestart = {"-n", "/usr/bin/systemctl", "restart", "avahi-daemon"};

// hostnamectl, sealkeeper, systemctl, reboot, shutdown and ping are fakes
// here, so nothing of this machine changes.
class DebianSystem : public ::testing::Test {
protected:
    // The tree is declared first because the fakes are placed inside it. The back-end is
    // constructed before this body runs, so it has to read /etc/hostname when called and not at
    // construction.
    DebianSystem() : fakes(tree.path("/fakebin")) {
        for (const char* name : {"hostnamectl", "sealkeeper", "systemctl", "reboot", "shutdown", "ping"}) {
            fakes.add(name);
        }
        fakes.usePath();
        tree.write("/etc/hostname", "gw\n");
    }
    sysdecktest::TempTree tree;
    veltra::testing::FakeCommands fakes;
    SettingsServiceDebian debian;
};

TEST_F(DebianSystem, HostNameIsSetWithHostnamectlThenTheCertificateCheckAndAvahi) {
    const SysInfo info = debian.getSysInfo();
    EXPECT_EQ(info.hostName, "gw");
    EXPECT_EQ(info.location, "");
    EXPECT_EQ(info.contact, "");
    ASSERT_TRUE(debian.setSysInfo("edge"));
    EXPECT_EQ(fakes.calls("sudo"), (std::vector<Argv>{kHostnamectl, kCertificateCheck, kAvahiRestart}));
    EXPECT_EQ(fakes.calls("sealkeeper"), (std::vector<Argv>{{"--trigger-check"}}));

    // The current name, with or without its final newline: nothing runs.
    ASSERT_TRUE(debian.setSysInfo("gw"));
    // The fake hostnamectl does not touch this file, so "gw" is still the current name even after
    // the change to "edge". The count of three below is what that one change left behind.
    tree.write("/etc/hostname", "gw");
    ASSERT_TRUE(debian.setSysInfo("gw"));
    EXPECT_EQ(fakes.calls("sudo").size(), 3u);

    // 63 + 1 = 64 characters, the longest name accepted; the next test has 65 refused.
    const std::string longest = std::string(63, 'a') + "b";
    ASSERT_TRUE(debian.setSysInfo(longest));
    EXPECT_EQ(fakes.calls("hostnamectl").back(), (Argv{"--no-ask-password", "set-hostname", longest}));
}

TEST_F(DebianSystem, InvalidHostNamesRunNothing) {
    for (const std::string& name : {std::string(), std::string(65, 'a'), std::string("-gw"), std::string("gw-"),
                                   std::string("gw_1"), std::string("gw 1"), std::string("gw;touch M"),
                                   std::string("$(touch M)"), std::string("gw\nx")}) {
        SCOPED_TRACE(name);
        veltra::testing::LogCapture log;
        EXPECT_FALSE(debian.setSysInfo(name));
        EXPECT_TRUE(log.contains("setSysInfo() - hostname " + name + " invalid!"));
    }
    EXPECT_TRUE(fakes.calls("sudo").empty());
    // A "touch M" run by a shell would leave the file in the working directory, so this catches a
    // command that bypassed the fakes.
    EXPECT_FALSE(std::filesystem::exists("M")) << "an injected command ran";
}

TEST_F(DebianSystem, OnlyAFailedHostnamectlFailsTheChange) {
    // No sealkeeper (sudo refuses what it does not know) and a failing avahi restart.
    std::filesystem::remove(tree.path("/fakebin/sealkeeper"));
    // Adding a name again replaces its fake, here with exit status 5 and an error text.
    fakes.add("systemctl", "", 5, "Unit avahi-daemon.service not found.");
    {
        veltra::testing::LogCapture log;
        EXPECT_TRUE(debian.setSysInfo("edge"));
        EXPECT_TRUE(log.contains("'sudo -n " LV_SEALKEEPER_PROGRAM " --trigger-check' failed with error: sudo:"));
        EXPECT_TRUE(log.contains("'sudo -n /usr/bin/systemctl restart avahi-daemon' failed with error: Unit"));
        // Both follow-up failures may show up as warnings only, since the host name itself was
        // changed.
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.level, spdlog::level::warn) << line.text;
        }
    }
    fakes.add("hostnamectl", "", 1, "Could not set static hostname: Access denied");
    veltra::testing::LogCapture log;
    EXPECT_FALSE(debian.setSysInfo("other"));
    EXPECT_TRUE(log.contains("'sudo -n hostnamectl --no-ask-password set-hostname other' failed with error: Could not"));
    EXPECT_EQ(fakes.calls("sudo").back(), (Argv{"-n", "hostnamectl", "--no-ask-password", "set-hostname", "other"}))
        << "nothing follows a failed hostnamectl";
}

TEST_F(DebianSystem, IdentityHasTheFixedTextsAndTheMachineId) {
    // Read before the file exists: a missing machine id gives an empty serial number and leaves
    // the other fields as they are.
    const DeviceIdentity without = debian.getDeviceIdentification();
    EXPECT_EQ(without.serialNumber, "");
    tree.write("/etc/machine-id", "0123abcd\n");
    const DeviceIdentity identity = debian.getDeviceIdentification();
    EXPECT_EQ(identity.serialNumber, "0123abcd");
    for (const DeviceIdentity& each : {without, identity}) {
        EXPECT_EQ(each.vendorName, "VELTRA GmbH");
        EXPECT_EQ(each.productName, "KTQ RX-PL-00731-05");
        EXPECT_EQ(each.productId, "KTQ417X");
        EXPECT_EQ(each.deviceClass, "QEVO Base Unit");
        EXPECT_EQ(each.hardwareRevision, "1.0");
        EXPECT_EQ(each.firmwareRevision, "");
        EXPECT_FALSE(each.vendorUrl.empty());
        EXPECT_FALSE(each.productInstanceUri.empty());
    }
}

TEST_F(DebianSystem, RebootAndShutdownAreLaunchedDelayed) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(debian.reboot());
    ASSERT_TRUE(debian.shutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the answer must not wait for the delay";
    // Both commands run after their calls have returned, so the test polls for up to 300 x 100 ms
    // = 30 s and stops once both are recorded. It also has to wait because the fakes go away with
    // the fixture.
    for (int i = 0; i < 300 && (fakes.calls("reboot").empty() || fakes.calls("shutdown").empty()); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(fakes.calls("reboot"), (std::vector<Argv>{{"now"}}));
    EXPECT_EQ(fakes.calls("shutdown"), (std::vector<Argv>{{"now"}}));
}

TEST_F(DebianSystem, PingSendsOneBoundedEchoRequestThroughTheInterface) {
    EXPECT_EQ(debian.ping("192.168.1.1", "eth0"), 0);
    EXPECT_EQ(fakes.calls("ping"), (std::vector<Argv>{{"-c", "1", "-W", "2", "-I", "eth0", "192.168.1.1"}}));
    fakes.add("ping", "", 1);
    // A wait status holds the exit code in its second byte: 1 becomes 1 * 256 = 256, and 2 becomes
    // 512 below. That keeps ping's own failures apart from -1, the answer to refused input.
    EXPECT_EQ(debian.ping("gw.example", "br-lan"), 256) << "no reply: ping's status, as a wait status";
    fakes.add("ping", "", 2);
    EXPECT_EQ(debian.ping("999.1.1.1", "eth0"), 512);
    EXPECT_TRUE(fakes.calls("sudo").empty());
}

TEST_F(DebianSystem, UnacceptablePingInputRunsNothing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1; touch M", "lo"},     {"127.0.0.1", "lo; touch M"},   {"192.168.1.1 -f", "eth0"},
        {"-f.example", "eth0"},           {"$(touch M).example", "eth0"}, {"a_b.example", "eth0"},
        {"192.168.1.1", "eth0 -f"},       {"", "eth0"},                   {"192.168.1.1", ""},
        {"192.168.1.1", "`touch M`"},     {"example.1", "eth0"},
    };
    for (const auto& [host, interface] : cases) {
        SCOPED_TRACE(host + " / " + interface);
        EXPECT_EQ(debian.ping(host, interface), -1);
    }
    EXPECT_TRUE(fakes.calls("ping").empty());
    EXPECT_FALSE(std::filesystem::exists("M")) << "an injected command ran";
}

TEST_F(DebianSystem, APingThatOutlivesItsTimeOutIsStoppedAndReportedAsNoReply) {
    {
        // The inner block closes the script before it is started; Linux refuses to execute a file
        // that is still open for writing. With exec, sleep takes over the shell's process, so
        // stopping that process leaves no child behind.
        std::ofstream script(tree.path("/fakebin/ping"), std::ios::trunc);
        script << "#!/bin/sh\nexec sleep 120\n";
    }
    const auto start = std::chrono::steady_clock::now();
    const int status = debian.ping("192.168.1.1", "eth0");
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "-1 would call the request itself bad";
    // The script ignores ping's own -W limit and sleeps for 120 s, so finishing within 60 s means
    // the back-end stopped it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// Utilities whose every command and file read throws, as a broken seam might.
class ThrowingUtilities : public ServiceUtilities {
public:
    ProcessResult execProcess(const std::string&, const std::string&, const int&) override {
        throw std::runtime_error("no process today");
    }
    std::string readFile(const std::string&) override { throw std::runtime_error("no file today"); }
};

TEST(DebianBackendFaults, NoExceptionLeavesTheBackend) {
    sysdecktest::TempTree tree;
    // The zone exists, so a missing zone file cannot be the reason why setTimezone() fails below.
    tree.write("/usr/share/zoneinfo/Etc/UTC", "TZif");
    SettingsServiceDebian debian(std::make_shared<ThrowingUtilities>());
    veltra::testing::LogCapture log;
    EXPECT_FALSE(debian.setSystemTime("2024-10-16T08:15:30Z"));
    EXPECT_EQ(debian.getTimezone(), "");
    EXPECT_FALSE(debian.setTimezone("Etc/UTC"));
    EXPECT_FALSE(debian.isNtpEnabled());
    EXPECT_FALSE(debian.isNtpSynchronized());
    EXPECT_FALSE(debian.setNtpEnabled(true));
    EXPECT_TRUE(debian.getNtpServers().empty());
    EXPECT_FALSE(debian.setNtpServers({"a.example"}, true));
    EXPECT_EQ(debian.getSysInfo().hostName, "");
    EXPECT_FALSE(debian.setSysInfo("edge"));
    const DeviceIdentity identity = debian.getDeviceIdentification();
    EXPECT_EQ(identity.vendorName, "VELTRA GmbH") << "the fixed texts stay";
    EXPECT_EQ(identity.serialNumber, "");
    EXPECT_FALSE(debian.reboot());
    EXPECT_FALSE(debian.shutdown());
    EXPECT_EQ(debian.ping("127.0.0.1", "lo"), -1);
    // The two messages cover both overrides: the first comes from a file read, the second from
    // starting a process.
    EXPECT_TRUE(log.contains("setNtpServers() - unexpected error: no file today"));
    EXPECT_TRUE(log.contains("ping() - unexpected error: no process today"));
}

// lo of the calling thread's network namespace up, through the kernel directly.
bool bringLoopbackUp() {
    // A socket belongs to the network namespace of the thread that creates it, so this must run
    // after unshare(); before it, the machine's own lo would be changed.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // The flags were read first so that setting IFF_UP keeps the others. If the read failed, the
    // && below skips the write.
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// The real ping, in a network namespace of a thread of its own: the commands
// that thread starts live in it too, and this machine's network is never used.
TEST(DebianPing, LoopbackAnswersInANetworkNamespace) {
    if (::access("/usr/bin/ping", X_OK) != 0 && ::access("/bin/ping", X_OK) != 0) {
        GTEST_SKIP() << "ping is not installed (iputils-ping)";
    }
    SettingsServiceDebian debian;
    // GTEST_SKIP() only returns from the function it stands in, so inside the thread it would not
    // end the test. The reason is carried out and used after the join.
    std::string skipped;
    // -2 differs from the 0 and -1 the checks below look for, so a ping that was not run cannot
    // pass as a success or as refused input.
    int loopback = -2, missingDevice = -2, noRoute = -2;
    std::thread inNamespace([&] {
        // Moves just the calling thread into a new namespace, where lo starts out down. It may
        // need privileges, hence a skip and not a failure.
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = std::string("network namespaces are not allowed here: ") + std::strerror(errno);
            return;
        }
        if (!bringLoopbackUp()) {
            skipped = std::string("lo cannot be brought up: ") + std::strerror(errno);
            return;
        }
        loopback = debian.ping("127.0.0.1", "lo");
        missingDevice = debian.ping("127.0.0.1", "eth9");
        noRoute = debian.ping("192.0.2.1", "lo");
    });
    inNamespace.join();
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    EXPECT_EQ(loopback, 0);
    for (const int failed : {missingDevice, noRoute}) {
        EXPECT_NE(failed, 0);
        EXPECT_NE(failed, -1);
    }
}

}  // namespace
}  // namespace veltra::qevo
