/*
 * Runs SettingsServiceYocto's network operations on a temporary root tree, with ip, systemctl and
 * resolvectl replaced by fakes, and checks the exact file contents, the commands run and the log
 * lines. A setting travels in two steps: setSystemdNetInfo turns a record into an interface's
 * shadow file, and finalizeNetConfig carries the shadow files of br0 and eth1 over to their
 * committed files and then restarts networkd. Reading goes another way, through the active files,
 * /proc/net/route, sysfs and resolvectl. The tests therefore make shadow files through the service
 * but plant the active files by hand.
 */
#include "sysdeck/settings/SettingsServiceYocto.h"
#include "sysdeck/settings/BackendConstants.h"
#include "common/testing/LogCapture.h"
#include "common/testing/FakeCommands.h"
#include "sysdeck/tests/support/NetworkRecord.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

namespace veltra::qevo {
namespace {

using Argv = std::vector<std::string>;

// A Yocto root tree with the fake commands the network operations run.
class YoctoNetwork : public ::testing::Test {
protected:
    YoctoNetwork() : fakes(tree.path("/fakebin")) {
        fakes.add("ip");
        fakes.add("systemctl");
        // This output stands until a test adds resolvectl again; the later entry then takes its
        // place.
        fakes.add("resolvectl", "Link 3 (br0): 10.0.0.1 10.0.0.2\n");
        fakes.usePath();
        tree.makeDirectory(yocto::kNetworkUnitDirectory);  // part of the image
    }

    // The defaults give a CUSTOM record with no servers, which is why a MANUAL file made from a
    // short call ends up with an empty DNS= line. Bridging has no parameter here; a test that
    // needs it sets bridgeEnabled on the result.
    static NetInterfaceConfig record(NetConfMode mode, const std::string& name, const std::string& address = "",
                                     const std::string& netmask = "", const std::string& gateway = "",
                                     std::vector<std::string> dns = {}, DNSMode dnsMode = CUSTOM) {
        NetInterfaceConfig config =
            sysdecktest::networkRecord(mode, address, netmask, gateway, std::move(dns), dnsMode);
        config.name = name;
        return config;
    }
    std::string shadow(const std::string& name) const { return tree.read(SettingsServiceYocto::shadowFile(name)); }
    std::string committed(const std::string& name) const {
        return tree.read(SettingsServiceYocto::committedFile(name));
    }

    // Declared ahead of fakes, because the constructor hands fakes a directory inside the tree,
    // and members are built in the order of their declaration.
    sysdecktest::TempTree tree;
    veltra::testing::FakeCommands fakes;
    SettingsServiceYocto yocto;
};

// Whole files are compared, so the layout counts as well as the values: sections and the keys
// inside them come out in alphabetical order, whatever the order of the fields in the record.
TEST_F(YoctoNetwork, ShadowFilesOfEachModeAreWrittenByteForByte) {
    struct Case {
        const char* what;
        NetInterfaceConfig config;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"static br0", record(MANUAL, "br0", "192.168.1.10", "255.255.255.0", "192.168.1.1",
                              {"192.168.1.1", "192.168.1.2"}),
         "[Match]\nName=br0\n[Network]\nAddress=192.168.1.10/24\nDNS=192.168.1.1 192.168.1.2 \nGateway=192.168.1.1\n"},
        {"DHCP server eth1", record(DHCPSERVER, "eth1", "192.168.10.1", "255.255.255.0", "", {"1.1.1.1"}),
         "[Address]\nAddress=192.168.10.1/24\n[DHCPServer]\nDNS=192.168.10.1\nEmitDNS=no\nEmitNTP=no\n"
         "EmitRouter=no\nEmitTimezone=no\nPoolOffset=110\nPoolSize=50\n[Match]\nName=eth1\n[Network]\n"
         "DHCPServer=yes\n"},
        {"DHCP client eth1, its own address ignored", record(DHCPCLIENT, "eth1", "10.9.9.9", "255.0.0.0", "10.0.0.1"),
         "[DHCP]\nUseDNS=no\n[Match]\nName=eth1\n[Network]\nAddress=192.168.4.11/24\nDHCP=true\nDNS=\n"},
        {"DHCP client br0 with automatic DNS", record(DHCPCLIENT, "br0", "", "", "", {}, AUTOMATIC),
         "[DHCP]\nUseDNS=yes\n[Match]\nName=br0\n[Network]\nAddress=192.168.3.11/24\nDHCP=true\nDNS=\n"},
    };
    // The cases share one tree and each interface comes up twice, so the two client cases also
    // rewrite a file left by an earlier mode. Their expected text has no Gateway or server
    // section: nothing of the old mode may remain.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(yocto.setSystemdNetInfo(c.config.name, c.config));
        EXPECT_EQ(shadow(c.config.name), c.expected);
    }
    EXPECT_TRUE(fakes.calls("ip").empty()) << "writing a shadow file must not touch the running network";
    EXPECT_TRUE(fakes.calls("systemctl").empty());
}

// One request for br0 has to change two files, since bridge membership is written in the member's
// file and not in that of the bridge.
TEST_F(YoctoNetwork, BridgeOnMarksEth1AsMemberAndWritingEth1AloneTakesItOut) {
    // The old file has one line of each kind: a comment, an addressing key, a key that none of the
    // modes writes (LLDP) and a whole server section. A single comparison then shows which of them
    // outlive the rewrite.
    tree.write(SettingsServiceYocto::shadowFile("eth1"), "# old\n[Network]\nDHCPServer=yes\nLLDP=yes\n[DHCPServer]\nPoolSize=9\n");
    NetInterfaceConfig bridge = record(DHCPCLIENT, "br0", "", "", "", {}, AUTOMATIC);
    bridge.bridgeEnabled = true;
    ASSERT_TRUE(yocto.setSystemdNetInfo("br0", bridge));
    // Other keys of a rewritten file stay; comments and addressing go.
    EXPECT_EQ(shadow("eth1"), "[Match]\nName=eth1\n[Network]\nBridge=br0\nLLDP=yes\n");
    EXPECT_EQ(shadow("br0"), "[DHCP]\nUseDNS=yes\n[Match]\nName=br0\n[Network]\nAddress=192.168.3.11/24\nDHCP=true\nDNS=\n");

    // A plain record for eth1 ends its membership without any request for br0: Bridge=br0 is gone,
    // while LLDP has now lived through two rewrites. The missing servers and gateway are written
    // as empty keys, not left out.
    ASSERT_TRUE(yocto.setSystemdNetInfo("eth1", record(MANUAL, "eth1", "192.168.5.1", "255.255.255.0")));
    EXPECT_EQ(shadow("eth1"), "[Match]\nName=eth1\n[Network]\nAddress=192.168.5.1/24\nDNS=\nGateway=\nLLDP=yes\n");
}

// Every refusal has to come before the first write. A bad record must leave no shadow file behind,
// as finalizeNetConfig would later commit it.
TEST_F(YoctoNetwork, RefusedRecordsWriteNothing) {
    NetInterfaceConfig bridgeOnEth1 = record(DHCPCLIENT, "eth1");
    bridgeOnEth1.bridgeEnabled = true;
    struct Case {
        const char* what;
        std::string interfaceName;
        NetInterfaceConfig config;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"eth0 is not configurable", "eth0", record(MANUAL, "eth0", "10.0.0.2", "255.0.0.0"),
         "configureNetInterface() interface: eth0 is neither br0 nor eth1"},
        {"name mismatch", "br0", record(MANUAL, "eth1", "10.0.0.2", "255.0.0.0"), "does not match name in config"},
        {"host netmask", "br0", record(MANUAL, "br0", "10.0.0.2", "255.255.255.255"), "invalid netmask in config"},
        {"non-contiguous netmask", "br0", record(MANUAL, "br0", "10.0.0.2", "255.0.255.0"),
         "Could not determine CIDR address from 10.0.0.2 / 255.0.255.0"},
        {"gateway adding a line", "br0", record(MANUAL, "br0", "10.0.0.2", "255.0.0.0", "10.0.0.1\nDHCP=yes"),
         "invalid gateway address"},
        {"DNS adding a section", "br0", record(MANUAL, "br0", "10.0.0.2", "255.0.0.0", "", {"10.0.0.1\n[Match]"}),
         "invalid DNS server address"},
        {"DNS by name", "eth1", record(DHCPCLIENT, "eth1", "", "", "", {"dns.example"}), "invalid DNS server address"},
        {"bridge on eth1", "eth1", bridgeOnEth1, "when enabling bridging iface-name supposed to be br0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so that a message logged by an earlier case cannot satisfy
        // this one.
        veltra::testing::LogCapture log;
        EXPECT_FALSE(yocto.setSystemdNetInfo(c.interfaceName, c.config));
        EXPECT_TRUE(log.contains(c.log));
        // Both files are looked at whichever interface was named, because a request for br0 can
        // also write the file of eth1.
        EXPECT_FALSE(tree.exists(SettingsServiceYocto::shadowFile("br0")));
        EXPECT_FALSE(tree.exists(SettingsServiceYocto::shadowFile("eth1")));
    }
}

// The files must be in place before the commands run, since networkd reads its configuration when
// it starts. br0 is taken down ahead of the restart.
TEST_F(YoctoNetwork, FinalizeCommitsBothFilesThenRestartsNetworkd) {
    ASSERT_TRUE(yocto.setSystemdNetInfo("br0", record(MANUAL, "br0", "192.168.1.10", "255.255.255.0", "192.168.1.1")));
    ASSERT_TRUE(yocto.setSystemdNetInfo("eth1", record(DHCPSERVER, "eth1", "192.168.10.1", "255.255.255.0")));
    ASSERT_TRUE(yocto.finalizeNetConfig());
    EXPECT_EQ(committed("br0"), shadow("br0"));
    EXPECT_EQ(committed("eth1"), shadow("eth1"));
    // The calls of sudo show the full command line. With -n sudo fails instead of asking for a
    // password, which nobody could type here.
    EXPECT_EQ(fakes.calls("sudo"), (std::vector<Argv>{{"-n", "ip", "link", "set", "br0", "down"},
                                                      {"-n", "systemctl", "restart", "systemd-networkd"}}));
    // The same restart seen from the fake systemctl, without the sudo prefix: the command was
    // really reached through sudo.
    EXPECT_EQ(fakes.calls("systemctl"), (std::vector<Argv>{{"restart", "systemd-networkd"}}));
}

// The two committed files change together or not at all. Only br0 has a shadow file here, so its
// older committed text must survive although new settings for it are waiting.
TEST_F(YoctoNetwork, FinalizeWithOneShadowMissingChangesNeitherCommittedFile) {
    tree.write(SettingsServiceYocto::committedFile("br0"), "[Match]\nName=br0\n");
    ASSERT_TRUE(yocto.setSystemdNetInfo("br0", record(MANUAL, "br0", "192.168.1.10", "255.255.255.0")));
    veltra::testing::LogCapture log;
    EXPECT_FALSE(yocto.finalizeNetConfig());
    EXPECT_TRUE(log.contains("finalizeNetConfig() - Error:"));
    EXPECT_EQ(committed("br0"), "[Match]\nName=br0\n");
    EXPECT_FALSE(tree.exists(SettingsServiceYocto::committedFile("eth1")));
    EXPECT_TRUE(fakes.calls("sudo").empty());
}

// Lets the first file write through and fails every one after it.
class OnlyTheFirstWriteSucceeds : public ServiceUtilities {
public:
    bool writeFile(const std::string& path, const std::string& content) override {
        // The count goes up before the comparison, so refused writes are counted too. From the
        // second call on the left side is false and the real writeFile is not reached.
        return ++writes == 1 && ServiceUtilities::writeFile(path, content);
    }
    int writes = 0;
};

// Covers the one outcome in which the pair ends up mixed: the second write fails and so does
// putting the first file back. The log then has to say which interface holds which settings.
TEST_F(YoctoNetwork, AFailedUndoAfterAFailedCommitIsLoggedAndAnsweredFailure) {
    tree.write(SettingsServiceYocto::committedFile("br0"), "[Match]\nName=br0\n");
    ASSERT_TRUE(yocto.setSystemdNetInfo("br0", record(MANUAL, "br0", "192.168.1.10", "255.255.255.0")));
    ASSERT_TRUE(yocto.setSystemdNetInfo("eth1", record(DHCPSERVER, "eth1", "192.168.10.1", "255.255.255.0")));
    // br0's new file goes in; eth1's write and the undo of br0 both fail.
    auto utilities = std::make_shared<OnlyTheFirstWriteSucceeds>();
    // The shadow files above were written with the ordinary service, so this one counts the writes
    // of finalizeNetConfig alone.
    SettingsServiceYocto failing(utilities);
    veltra::testing::LogCapture log;
    EXPECT_FALSE(failing.finalizeNetConfig());
    EXPECT_EQ(utilities->writes, 3);  // br0, eth1, the undo of br0
    EXPECT_EQ(committed("br0"), shadow("br0"));
    EXPECT_TRUE(log.contains("finalizeNetConfig() - Error: could not write " +
                             SettingsServiceYocto::committedFile("eth1")));
    EXPECT_TRUE(log.contains("finalizeNetConfig() - Error: could not put back " +
                             SettingsServiceYocto::committedFile("br0") +
                             "; br0 holds the new settings and eth1 the old ones"));
    EXPECT_TRUE(fakes.calls("sudo").empty()) << "networkd is not restarted on a half-committed pair";
}

TEST_F(YoctoNetwork, FinalizeReportsAFailedRestartAndGoesOnWhenBr0CannotBeTakenDown) {
    ASSERT_TRUE(yocto.setSystemdNetInfo("br0", record(MANUAL, "br0", "192.168.1.10", "255.255.255.0")));
    ASSERT_TRUE(yocto.setSystemdNetInfo("eth1", record(DHCPSERVER, "eth1", "192.168.10.1", "255.255.255.0")));
    // Adding a command again replaces its fake; here it prints nothing, exits with 1 and gives an
    // error text that the log must repeat.
    fakes.add("ip", "", 1, "no br0");
    fakes.add("systemctl", "", 1, "failed");
    veltra::testing::LogCapture log;
    EXPECT_FALSE(yocto.finalizeNetConfig());
    // Both messages are expected from one call: a br0 that cannot be taken down is logged, and the
    // restart is still tried.
    EXPECT_TRUE(log.contains("Could not stop br0 interface! Error: no br0"));
    EXPECT_TRUE(log.contains("Could not restart systemd-networkd! Error: failed"));
}

TEST_F(YoctoNetwork, ActiveFilesAreReadInEveryMode) {
    // The mode is read from the keys: DHCP=ipv4 makes a client, DHCPServer=yes a server, and a
    // file with neither is MANUAL.
    tree.write(SettingsServiceYocto::activeFile("br0"),
               "[Match]\nName=br0\n[Network]\nDHCP=ipv4\nAddress=192.168.3.11/24\n[DHCP]\nUseDNS=maybe\n");
    tree.write(SettingsServiceYocto::activeFile("eth1"),
               "[Match]\nName=eth1\n[Network]\nDHCPServer=yes\nDNS=9.9.9.9\n[Address]\nAddress=192.168.10.1/24\n");
    NetInterfaceConfig bridge;
    ASSERT_TRUE(yocto.getSystemdNetInfo("br0", bridge));
    EXPECT_EQ(bridge.ipConf, DHCPCLIENT);
    EXPECT_EQ(bridge.dnsMode, AUTOMATIC);  // an invalid UseDNS counts as yes
    EXPECT_EQ(bridge.address, "192.168.3.11");
    EXPECT_EQ(bridge.netmask, "255.255.255.0");
    // The file names no DNS servers. For a client with automatic DNS the list comes from the fake
    // resolvectl, asked for this interface alone.
    EXPECT_EQ(bridge.dns, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(fakes.calls("resolvectl"), (std::vector<Argv>{{"dns", "-i", "br0", "--no-pager"}}));

    NetInterfaceConfig second;
    ASSERT_TRUE(yocto.getSystemdNetInfo("eth1", second));
    EXPECT_EQ(second.name, "eth1");
    EXPECT_EQ(second.ipConf, DHCPSERVER);
    EXPECT_EQ(second.dnsMode, OFF);
    // In server mode the address stands in the [Address] section, not under [Network] as in the
    // file of br0.
    EXPECT_EQ(second.address, "192.168.10.1");
    EXPECT_EQ(second.dns, (std::vector<std::string>{""}));

    tree.write(SettingsServiceYocto::activeFile("eth1"), "[Match]\nName=eth1\n[Network]\nDNS=1.1.1.1 8.8.8.8\n");
    NetInterfaceConfig manual;
    ASSERT_TRUE(yocto.getSystemdNetInfo("eth1", manual));
    EXPECT_EQ(manual.ipConf, MANUAL);
    EXPECT_EQ(manual.dnsMode, CUSTOM);
    EXPECT_EQ(manual.dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));

    // A file that is not there counts as success and leaves the record at its defaults, so a
    // caller can tell it only by the empty name. A file that cannot be parsed, like the one with
    // the unclosed [Match below, is a failure.
    NetInterfaceConfig missing;
    EXPECT_TRUE(yocto.getSystemdNetInfo("eth9", missing));
    EXPECT_EQ(missing.ipConf, MANUAL);
    EXPECT_TRUE(missing.name.empty());

    tree.write(SettingsServiceYocto::activeFile("eth1"), "[Match\nName=eth1\n");
    veltra::testing::LogCapture log;
    NetInterfaceConfig broken;
    EXPECT_FALSE(yocto.getSystemdNetInfo("eth1", broken));
    EXPECT_TRUE(log.contains("SettingsServiceYocto::getSystemdNetInfo() - Could not open/parse"));
    // Starts with an old entry to show that the map is emptied even when the call fails; a caller
    // never goes on with stale bridges.
    std::map<std::string, std::vector<std::string>> bridges{{"old", {}}};
    EXPECT_FALSE(yocto.getBridgeInterfaces(bridges));
    EXPECT_TRUE(bridges.empty());
}

TEST_F(YoctoNetwork, BridgedEth1IsAMemberAndNotListedOnItsOwn) {
    tree.write(SettingsServiceYocto::activeFile("br0"), "[Match]\nName=br0\n[Network]\nAddress=10.1.0.1/16\n");
    tree.write(SettingsServiceYocto::activeFile("eth1"), "[Match]\nName=eth1\n[Network]\nBridge=br0\n");
    std::map<std::string, std::vector<std::string>> bridges;
    ASSERT_TRUE(yocto.getBridgeInterfaces(bridges));
    // eth0 is a member although no file mentions it; only the membership of eth1 depends on its
    // Bridge= key.
    EXPECT_EQ(bridges, (std::map<std::string, std::vector<std::string>>{{"br0", {"eth0", "eth1"}}}));
    const std::vector<DefaultNetConfig> listed = yocto.getNetInterfaceInfo();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "br0");
    EXPECT_EQ(listed[0].address, "10.1.0.1");

    tree.write(SettingsServiceYocto::activeFile("eth1"), "[Match]\nName=eth1\n");
    // The same map is passed again with its old content. eth1 has to vanish from it, so the result
    // replaces what was there and is not merged into it.
    ASSERT_TRUE(yocto.getBridgeInterfaces(bridges));
    EXPECT_EQ(bridges, (std::map<std::string, std::vector<std::string>>{{"br0", {"eth0"}}}));
    EXPECT_EQ(yocto.getNetInterfaceInfo().size(), 2u);
}

TEST_F(YoctoNetwork, DefaultGatewayMatchesTheWholeInterfaceName) {
    // Start values that no lookup gives, so that an untouched output can be told from an emptied
    // one. There is no route table yet, and the failed call must leave the gateway as it was.
    std::string gateway = "x";
    std::uint32_t address = 7;
    EXPECT_FALSE(yocto.getDefaultGateway("eth1", gateway, address));
    EXPECT_EQ(gateway, "x");

    // Gateways are hex words with the lowest byte first: 0101A8C0 read from its end is C0 A8 01
    // 01, or 192.168.1.1. The row of eth10 comes first to catch a match on the prefix alone, and
    // the first eth1 row has a destination other than zero, so it is not a default route.
    tree.write("/proc/net/route",
               "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
               "eth10\t00000000\t0A0A0A0A\t0003\t0\t0\t0\t00000000\n"
               "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
               "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n");
    ASSERT_TRUE(yocto.getDefaultGateway("eth1", gateway, address));
    EXPECT_EQ(gateway, "192.168.1.1");
    EXPECT_EQ(address, 0x0101A8C0u);
    // A readable table without a row for the interface is success with an empty gateway and
    // address 0, unlike the missing table above.
    ASSERT_TRUE(yocto.getDefaultGateway("eth", gateway, address));
    EXPECT_EQ(gateway, "");
    EXPECT_EQ(address, 0u);
}

TEST_F(YoctoNetwork, DnsServersComeFromResolvectlOrNotAtAll) {
    EXPECT_EQ(yocto.getDnsServers("br0"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    fakes.add("resolvectl", "Link 3 (br0): 10.0.0.1 fe80::1\n");
    EXPECT_TRUE(yocto.getDnsServers("br0").empty());
    fakes.add("resolvectl", "", 1, "no link");
    EXPECT_TRUE(yocto.getDnsServers("br0").empty());
    EXPECT_TRUE(yocto.getDnsServers("").empty());
    EXPECT_TRUE(yocto.getDnsServers("br0;reboot").empty());
    EXPECT_EQ(fakes.calls("resolvectl").size(), 3u) << "an invalid name must not reach the command";
}

// The interface name becomes part of a path, so a name with ../ gives an empty string, just like
// an interface without an address file. The line break that ends the sysfs file is cut off.
TEST_F(YoctoNetwork, MacAddressComesFromSysfsForValidNamesOnly) {
    tree.write("/sys/class/net/br0/address", "02:00:00:00:00:01\n");
    tree.write("/sys/class/secret", "no\n");
    EXPECT_EQ(yocto.getMacAddress("br0"), "02:00:00:00:00:01");
    EXPECT_EQ(yocto.getMacAddress("eth1"), "");
    EXPECT_EQ(yocto.getMacAddress("../secret"), "");
    // The defaults are fixed settings, br0 as client and eth1 as server, but the MAC address is
    // read from the system at the time of the call.
    const std::vector<DefaultNetConfig> defaults = yocto.getDefaultNetConfigs();
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_EQ(defaults[0].name, "br0");
    EXPECT_EQ(defaults[0].ipConf, DHCPCLIENT);
    EXPECT_EQ(defaults[0].macAddress, "02:00:00:00:00:01");
    EXPECT_EQ(defaults[1].ipConf, DHCPSERVER);
    EXPECT_EQ(defaults[1].address, "192.168.10.1");
    EXPECT_EQ(defaults[1].netmask, "255.255.255.0");
}

}  // namespace
}  // namespace veltra::qevo
