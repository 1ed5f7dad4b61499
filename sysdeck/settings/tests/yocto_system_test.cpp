/*
 * Checks the host name, identity, ping, reboot and shutdown of SettingsServiceYocto on a temporary
 * root tree with fake commands. Setting a name touches three places that must agree:
 * /etc/hostname, /etc/hosts and the running system through the hostname command. Most tests are
 * about what stays unchanged when one of these steps is refused or fails. Reboot and shutdown run
 * in the background, so their test has to wait for the fakes to be called.
 */
#include "sysdeck/settings/SettingsServiceYocto.h"
#include "common/testing/LogCapture.h"
#include "common/testing/FakeCommands.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

namespace veltra::qevo {
namespace {

using Argv = std::vector<std::string>;
using namespace std::chrono_literals;

class YoctoSystem : public ::testing::Test {
protected:
    YoctoSystem() : fakes(tree.path("/fakebin")) {
        fakes.add("hostname");
        fakes.add("reboot");
        fakes.add("shutdown");
        fakes.usePath();
        tree.write("/etc/hostname", "gw\n");
        // The old name occurs here as a whole field, as the start of gw-backup, inside a comment
        // and as the end of gwx.gw. Only the whole fields may change.
        tree.write("/etc/hosts", "127.0.0.1\tlocalhost\n127.0.1.1 gw gw-backup # gw here\n10.0.0.1 gwx.gw gw\n");
    }
    sysdecktest::TempTree tree;
    veltra::testing::FakeCommands fakes;
    SettingsServiceYocto yocto;
};

TEST_F(YoctoSystem, HostNameIsReplacedOnlyAsAWholeNameField) {
    EXPECT_EQ(yocto.getSysInfo().hostName, "gw");
    ASSERT_TRUE(yocto.setSysInfo("edge"));
    EXPECT_EQ(tree.read("/etc/hostname"), "edge\n");
    EXPECT_EQ(tree.read("/etc/hosts"),
              "127.0.0.1\tlocalhost\n127.0.1.1 edge gw-backup # gw here\n10.0.0.1 gwx.gw edge\n");
    EXPECT_EQ(fakes.calls("sudo"), (std::vector<Argv>{{"-n", "hostname", "edge"}}));
    // The first field of a line is the address and never counts as a name, even when it equals the
    // text to replace. The missing line break at the end is not added either.
    EXPECT_EQ(SettingsServiceYocto::replaceHostName("10.0.0.7 a\n10.0.0.7 b", "10.0.0.7", "x"),
              "10.0.0.7 a\n10.0.0.7 b");

    ASSERT_TRUE(yocto.setSysInfo("edge"));  // already so: nothing written or run
    EXPECT_EQ(fakes.calls("sudo").size(), 1u);
}

// /etc/hosts is there but every read of it fails, as on a bad sector.
class UnreadableHosts : public ServiceUtilities {
public:
    using ServiceUtilities::open;
    // Fails with EIO, not ENOENT, because a missing hosts file is accepted while an unreadable one
    // is not. Other paths go on to the real open.
    int open(const char* path, int flags) override {
        if (std::string(path) == "/etc/hosts") {
            errno = EIO;
            return -1;
        }
        return ServiceUtilities::open(path, flags);
    }
};

// Treating a failed read as an empty file would wipe every entry on the next write. So the hosts
// file is read before anything is written, and its failure stops the whole change.
TEST_F(YoctoSystem, AHostsFileThatCannotBeReadIsNeverRewritten) {
    const std::string hosts = tree.read("/etc/hosts");
    SettingsServiceYocto unreadable(std::make_shared<UnreadableHosts>());
    veltra::testing::LogCapture log;
    EXPECT_FALSE(unreadable.setSysInfo("edge"));
    EXPECT_EQ(tree.read("/etc/hosts"), hosts);
    EXPECT_EQ(tree.read("/etc/hostname"), "gw\n") << "nothing changes when the pair cannot change together";
    EXPECT_TRUE(fakes.calls("sudo").empty());
    EXPECT_TRUE(log.contains("setSysInfo() - Could not read /etc/hosts; nothing changed"));

    // A missing one is not created.
    std::filesystem::remove(tree.path("/etc/hosts"));
    ASSERT_TRUE(yocto.setSysInfo("edge"));
    EXPECT_EQ(tree.read("/etc/hostname"), "edge\n");
    EXPECT_FALSE(tree.exists("/etc/hosts"));
}

TEST_F(YoctoSystem, InvalidHostNamesChangeNothing) {
    // The 65 letters are one more than the 64 that Linux allows for a host name. The name with a
    // line break would add an entry of its own to /etc/hosts.
    for (const std::string& name : {std::string(), std::string(65, 'a'), std::string("gw_1"), std::string("g w"),
                                   std::string("gw;reboot"), std::string("gw\n127.0.0.1 evil")}) {
        SCOPED_TRACE(name);
        veltra::testing::LogCapture log;
        EXPECT_FALSE(yocto.setSysInfo(name));
        EXPECT_TRUE(log.contains("setSysInfo() - hostname"));
    }
    EXPECT_EQ(tree.read("/etc/hostname"), "gw\n");
    EXPECT_TRUE(fakes.calls("sudo").empty());
    // A valid name this time, but the command itself fails: the call answers false and logs the
    // command's own error text.
    fakes.add("hostname", "", 1, "denied");
    veltra::testing::LogCapture log;
    EXPECT_FALSE(yocto.setSysInfo("edge"));
    EXPECT_TRUE(log.contains("setSysInfo() - sethostname(\"edge\") failed with error denied"));
}

TEST_F(YoctoSystem, IdentityAndUnsupportedPing) {
    DeviceIdentity identity = yocto.getDeviceIdentification();
    EXPECT_EQ(identity.serialNumber, "");
    EXPECT_EQ(identity.vendorName, "VELTRA GmbH");
    EXPECT_EQ(identity.productId, "KTQ417X");
    EXPECT_EQ(identity.deviceClass, "QEVO Base Unit");
    EXPECT_EQ(identity.hardwareRevision, "1.0");
    EXPECT_EQ(identity.firmwareRevision, "");
    // The serial number is the content of /etc/machine-id without its line break, and empty as
    // long as the file is missing.
    tree.write("/etc/machine-id", "0123abcd\n");
    EXPECT_EQ(yocto.getDeviceIdentification().serialNumber, "0123abcd");
    // Ping answers -1 whatever it is given, even for the loopback address.
    EXPECT_EQ(yocto.ping("127.0.0.1", "lo"), -1);
    EXPECT_EQ(yocto.ping("", ""), -1);
}

TEST_F(YoctoSystem, RebootAndShutdownAreLaunchedDelayed) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(yocto.reboot());
    ASSERT_TRUE(yocto.shutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the answer must not wait for the delay";
    // Waits up to 30 seconds, 300 rounds of 100 ms, and ends as soon as both fakes were called.
    // The comparisons below then fail clearly if one never ran.
    for (int i = 0; i < 300 && (fakes.calls("reboot").empty() || fakes.calls("shutdown").empty()); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(fakes.calls("reboot"), (std::vector<Argv>{{"now"}}));
    EXPECT_EQ(fakes.calls("shutdown"), (std::vector<Argv>{{"now"}}));
}

}  // namespace
}  // namespace veltra::qevo
