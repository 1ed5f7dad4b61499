// The Debian back-end's network reads and writes against a real
// NetworkManager in a network namespace of its own: what NetworkManager then
// reports and which addresses the interfaces carry.

#include "sysdeck/settings/SettingsServiceDebian.h"
#include "common/testing/FakeCommands.h"
#include "sysdeck/tests/support/NetworkRecord.h"
#include "sysdeck/tests/support/NetworkManagerSandbox.h"
#include "sysdeck/tests/support/TempTree.h"

#include "common/testing/Eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace veltra::qevo {
namespace {

using Argv = std::vector<std::string>;
using sysdecktest::networkRecord;
using sysdecktest::NetworkManagerSandbox;
using veltra::testing::eventually;

// NetworkManager applies some changes a moment after nmcli returns.
constexpr std::chrono::seconds kSettle{15};
constexpr std::chrono::milliseconds kSettlePoll{100};

// GoogleTest builds a new fixture for each test, so each has its own tree, fake commands and
// sandbox. The helpers ask nmcli and ip directly, which checks what the back-end wrote against a
// second source and not only against its own getters.
class DebianNetworkManager : public ::testing::Test {
protected:
    DebianNetworkManager() : tree(false), fakes(tree.root() + "/fakes"), sandbox(tree.root() + "/nm") {}

    void SetUp() override {
        // start() returns the reason as text when the sandbox cannot run. The test is then
        // skipped, not failed, and SetUp ends here before the fake commands are put in place.
        if (const std::string refused = sandbox.start(); !refused.empty()) {
            GTEST_SKIP() << refused;
        }
        // The sudo calls are recorded and still carried out, so a test can check both the exact
        // arguments and their effect on NetworkManager.
        fakes.passSudoThrough();
        fakes.usePath();
    }

    // A failed ASSERT leaves only this helper: the test is marked as failed, but the calling body
    // goes on with its next line.
    static void nmcli(const std::string& arguments) {
        ASSERT_EQ(NetworkManagerSandbox::shell("nmcli " + arguments + " >/dev/null"), 0) << arguments;
    }
    static std::string setting(const std::string& connection, const std::string& key) {
        // quoteForShell keeps a connection name with blanks, quotes or $( ) a single shell word.
        // The newline that ends nmcli's output is cut below, so an unset property compares equal
        // to "".
        std::string value = NetworkManagerSandbox::output("nmcli -t -g " + key + " c s " + quoteForShell(connection));
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }
    // The IPv4 addresses ("a.b.c.d/n") the kernel shows on the interface.
    static std::vector<std::string> addressesOf(const std::string& interfaceName) {
        std::vector<std::string> found;
        // With exceptions off, output that is no JSON, such as the empty text for a missing
        // interface, gives a discarded value. It is no array, so the result is an empty list and a
        // caller can simply poll again.
        const auto links = nlohmann::json::parse(
            NetworkManagerSandbox::output("ip -j addr show dev " + interfaceName + " 2>/dev/null"), nullptr, false);
        if (!links.is_array()) return found;
        for (const auto& link : links) {
            for (const auto& info : link.value("addr_info", nlohmann::json::array())) {
                if (info.value("family", "") == "inet") {
                    found.push_back(info.value("local", "") + "/" + std::to_string(info.value("prefixlen", 0)));
                }
            }
        }
        return found;
    }
    static std::string masterOf(const std::string& interfaceName) {
        const auto links = nlohmann::json::parse(
            NetworkManagerSandbox::output("ip -j link show dev " + interfaceName + " 2>/dev/null"), nullptr, false);
        // ip leaves master out for an interface that belongs to no bridge, which gives the empty
        // string here.
        return links.is_array() && !links.empty() ? links[0].value("master", "") : "";
    }
    static std::vector<std::string> connectionNames() {
        std::vector<std::string> names;
        // In terse mode nmcli puts a backslash before a colon inside a value. The names looked up
        // in this list have none, so they compare as they are.
        for (const std::string& line : splitString(NetworkManagerSandbox::output("nmcli -t -f NAME c s"), '\n')) {
            names.push_back(line);
        }
        return names;
    }

    // Members are built in this order and destroyed in reverse. The tree has to stay first,
    // because the fakes and the sandbox get directories below its root and must be gone before it
    // is.
    sysdecktest::TempTree tree;
    veltra::testing::FakeCommands fakes;
    NetworkManagerSandbox sandbox;
    SettingsServiceDebian debian;
};

TEST_F(DebianNetworkManager, ReadsWiredConnectionsByNameAndByMacAddress) {
    const std::string eth1Mac = NetworkManagerSandbox::macOf("eth1");
    nmcli("c add type ethernet con-name uplink ifname eth0 ipv4.method manual ipv4.addresses 10.1.2.3/16 "
          "ipv4.gateway 10.1.0.1 ipv4.dns 10.1.0.53 ipv6.method disabled");
    // Bound to its interface by the MAC address only, with a colon in its name.
    nmcli("c add type ethernet con-name 'lab:port' ifname '' ethernet.mac-address " + eth1Mac +
          " ipv4.method manual ipv4.addresses 10.5.0.2/24,10.4.0.2/24 ipv6.method disabled");
    // Helper connections are no interfaces of their own.
    nmcli("c add type ethernet con-name static-fallback-eth0 ifname eth0 ipv4.method manual "
          "ipv4.addresses 169.254.1.1/16 connection.autoconnect no");
    nmcli("c up uplink");
    nmcli("c up 'lab:port'");
    // The DNS check further down needs an active connection, so the test waits until the kernel
    // shows the address.
    ASSERT_TRUE(eventually([] { return !addressesOf("eth0").empty(); }, kSettle, kSettlePoll));

    const std::vector<DefaultNetConfig> interfaces = debian.getNetInterfaceInfo();
    ASSERT_EQ(interfaces.size(), 2U);
    // The order of the list is left open: the entries are picked by name. If neither is eth0, the
    // name check that follows fails.
    const DefaultNetConfig& eth0 = interfaces[0].name == "eth0" ? interfaces[0] : interfaces[1];
    const DefaultNetConfig& eth1 = interfaces[0].name == "eth0" ? interfaces[1] : interfaces[0];
    EXPECT_EQ(eth0.name, "eth0");
    EXPECT_EQ(eth0.ipConf, MANUAL);
    // A manual connection with a DNS server reads as CUSTOM; eth1, which has none, reads as OFF.
    EXPECT_EQ(eth0.dnsMode, CUSTOM);
    EXPECT_EQ(eth0.address, "10.1.2.3");
    EXPECT_EQ(eth0.netmask, "255.255.0.0");
    EXPECT_EQ(eth0.gateway, "10.1.0.1");
    EXPECT_EQ(eth0.macAddress, NetworkManagerSandbox::macOf("eth0"));  // from sysfs
    EXPECT_EQ(eth1.name, "eth1");
    EXPECT_EQ(eth1.ipConf, MANUAL);
    EXPECT_EQ(eth1.dnsMode, OFF);
    EXPECT_EQ(eth1.address, "10.4.0.2") << "the smallest of the static addresses";
    EXPECT_EQ(eth1.netmask, "255.255.255.0");
    EXPECT_EQ(eth1.macAddress, eth1Mac);  // from the connection

    NetInterfaceConfig read;
    ASSERT_TRUE(debian.getSystemdNetInfo("eth0", read));
    EXPECT_EQ(read.dns, (Argv{"10.1.0.53"}));
    EXPECT_EQ(debian.getDnsServers("eth0"), (Argv{"10.1.0.53"}));
    EXPECT_TRUE(debian.getDnsServers("enp1s0").empty()) << "no active connection";

    std::map<std::string, std::vector<std::string>> bridges;
    ASSERT_TRUE(debian.getBridgeInterfaces(bridges));
    // Without a bridge connection br0 is still reported, with eth0 as its only port.
    EXPECT_EQ(bridges, (std::map<std::string, std::vector<std::string>>{{"br0", {"eth0"}}}));
    EXPECT_TRUE(fakes.calls("sudo").empty()) << "reading changes nothing";
}

// Follows one record through each stage: the arguments given to sudo, the address in the kernel,
// the settings nmcli reports and the back-end's own reading. The same connection is then turned
// back into a DHCP client.
TEST_F(DebianNetworkManager, WorkedExampleSetsTheAddressAndReadsBack) {
    nmcli("c add type ethernet con-name uplink ifname eth0 ipv4.method auto ipv6.method disabled");
    NetInterfaceConfig config = networkRecord(MANUAL, "192.168.1.10", "255.255.255.0", "192.168.1.1",
                                       {"192.168.1.1", "192.168.1.2"}, CUSTOM);
    ASSERT_TRUE(debian.setSystemdNetInfo("eth0", config));

    const std::vector<Argv> calls = fakes.calls("sudo");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), (Argv{"-n", "nmcli", "c", "m", "uplink", "ipv4.method", "manual", "ipv4.addresses",
                                   "192.168.1.10/24", "ipv4.gateway", "192.168.1.1", "ipv4.dns",
                                   "192.168.1.1 192.168.1.2", "ipv4.ignore-auto-dns", "yes"}));
    EXPECT_EQ(calls.back(), (Argv{"-n", "nmcli", "c", "reload"}));
    EXPECT_TRUE(eventually([] { return addressesOf("eth0") == Argv{"192.168.1.10/24"}; }, kSettle, kSettlePoll))
        << ::testing::PrintToString(addressesOf("eth0"));
    // nmcli joins the servers with a comma when it prints them, unlike the blank in the call
    // above.
    EXPECT_EQ(setting("uplink", "ipv4.dns"), "192.168.1.1,192.168.1.2");
    EXPECT_EQ(setting("uplink", "ipv4.ignore-auto-dns"), "yes");

    NetInterfaceConfig read;
    ASSERT_TRUE(debian.getSystemdNetInfo("eth0", read));
    EXPECT_EQ(read.ipConf, MANUAL);
    EXPECT_EQ(read.dnsMode, CUSTOM);
    EXPECT_EQ(read.address, "192.168.1.10");
    EXPECT_EQ(read.netmask, "255.255.255.0");
    EXPECT_EQ(read.gateway, "192.168.1.1");
    EXPECT_EQ(read.dns, (Argv{"192.168.1.1", "192.168.1.2"}));

    // Back to a DHCP client: the static address and gateway are cleared.
    ASSERT_TRUE(debian.setSystemdNetInfo("eth0", networkRecord(DHCPCLIENT, "", "", "", {}, AUTOMATIC)));
    EXPECT_EQ(setting("uplink", "ipv4.method"), "auto");
    EXPECT_EQ(setting("uplink", "ipv4.addresses"), "");
    // AUTOMATIC has to undo the "yes" that CUSTOM wrote, or the servers from a DHCP lease would go
    // on being ignored.
    EXPECT_EQ(setting("uplink", "ipv4.ignore-auto-dns"), "no");
    // An empty list shows that the static address is gone from the kernel too, not just from the
    // connection.
    EXPECT_TRUE(eventually([] { return addressesOf("eth0").empty(); }, kSettle, kSettlePoll));
}

TEST_F(DebianNetworkManager, DhcpServerSharesThePortAndReadsBackWithoutDns) {
    nmcli("c add type ethernet con-name lan ifname enp1s0 ipv4.method auto ipv6.method disabled");
    // The record carries a DNS server and CUSTOM, yet neither is kept for a DHCP server: ipv4.dns
    // stays empty and the mode reads back as OFF.
    ASSERT_TRUE(debian.setSystemdNetInfo(
        "enp1s0", networkRecord(DHCPSERVER, "192.168.10.1", "255.255.255.0", "", {"1.1.1.1"}, CUSTOM)));
    // With the method "shared" NetworkManager hands out leases on the port itself and uses the
    // connection's address as its own.
    EXPECT_EQ(setting("lan", "ipv4.method"), "shared");
    EXPECT_EQ(setting("lan", "ipv4.dns"), "");
    EXPECT_TRUE(eventually([] { return addressesOf("enp1s0") == Argv{"192.168.10.1/24"}; }, kSettle, kSettlePoll))
        << ::testing::PrintToString(addressesOf("enp1s0"));
    NetInterfaceConfig read;
    ASSERT_TRUE(debian.getSystemdNetInfo("enp1s0", read));
    EXPECT_EQ(read.ipConf, DHCPSERVER);
    EXPECT_EQ(read.dnsMode, OFF);
    EXPECT_EQ(read.address, "192.168.10.1");
    // The list holds one empty string and is not itself empty, so code that walks the servers has
    // to expect such an entry.
    EXPECT_EQ(read.dns, (Argv{""}));
}

// The steps build on each other: the bridge is turned on, the same request is repeated, and then a
// write to one port takes the bridge down. Each step needs the state the one before it left.
TEST_F(DebianNetworkManager, BridgeOnJoinsBothPortsAndWritingAPortTakesItDown) {
    nmcli("c add type ethernet con-name uplink ifname eth0 ipv4.method auto ipv6.method disabled");
    NetInterfaceConfig bridge = networkRecord(MANUAL, "192.168.3.1", "255.255.255.0", "", {}, OFF);
    bridge.bridgeEnabled = true;
    ASSERT_TRUE(debian.setSystemdNetInfo("br0", bridge));

    EXPECT_TRUE(eventually([] { return addressesOf("br0") == Argv{"192.168.3.1/24"}; }, kSettle, kSettlePoll))
        << ::testing::PrintToString(addressesOf("br0"));
    EXPECT_TRUE(eventually([] { return masterOf("eth0") == "br0" && masterOf("enp1s0") == "br0"; }, kSettle, kSettlePoll));
    // The bridge has to carry the MAC address of eth0, not one of its own.
    EXPECT_EQ(NetworkManagerSandbox::macOf("br0"), NetworkManagerSandbox::macOf("eth0"));
    std::map<std::string, std::vector<std::string>> bridges;
    ASSERT_TRUE(debian.getBridgeInterfaces(bridges));
    // The back-end reports the ports as lan1 and lan2, while the kernel check above asks for eth0
    // and enp1s0.
    EXPECT_EQ(bridges, (std::map<std::string, std::vector<std::string>>{{"br0", {"lan1", "lan2"}}}));
    const std::vector<DefaultNetConfig> interfaces = debian.getNetInterfaceInfo();
    ASSERT_EQ(interfaces.size(), 1U) << "the bridge stands for the Ethernet connections";
    EXPECT_EQ(interfaces[0].name, "br0");
    EXPECT_EQ(interfaces[0].address, "192.168.3.1");
    EXPECT_EQ(interfaces[0].ipConf, MANUAL);

    // Enabling it again creates nothing new.
    ASSERT_TRUE(debian.setSystemdNetInfo("br0", bridge));
    const Argv again = connectionNames();
    // NetworkManager accepts several connections with the same name, so a second br0 would cause
    // no error and shows only in the count.
    EXPECT_EQ(std::count(again.begin(), again.end(), "br0"), 1);

    ASSERT_TRUE(debian.setSystemdNetInfo("eth0", networkRecord(MANUAL, "10.9.0.2", "255.255.255.0", "", {}, OFF)));
    const Argv names = connectionNames();
    // The port connections have to go along with br0: one left behind could tie its interface to a
    // bridge again.
    for (const char* gone : {"br0", "bridge-slave-lan1", "bridge-slave-lan2"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
    }
    EXPECT_TRUE(eventually([] { return addressesOf("eth0") == Argv{"10.9.0.2/24"}; }, kSettle, kSettlePoll))
        << ::testing::PrintToString(addressesOf("eth0"));
    EXPECT_TRUE(eventually([] { return masterOf("eth0").empty(); }, kSettle, kSettlePoll));
    // The map still holds lan1 and lan2 from the earlier call, so this comparison also shows that
    // old entries are replaced and not added to.
    ASSERT_TRUE(debian.getBridgeInterfaces(bridges));
    EXPECT_EQ(bridges, (std::map<std::string, std::vector<std::string>>{{"br0", {"eth0"}}}));
}

TEST_F(DebianNetworkManager, ConnectionNamesReachNmcliLiterally) {
    const std::string marker = tree.root() + "/M";
    // The name mixes a colon, both kinds of quotes and two command substitutions. If a shell
    // expanded either of them, touch would create the file M below the tree, which the checks for
    // "/M" would notice.
    const std::string name = "lab:a'b\"$(touch " + marker + ")`touch " + marker + "`";
    // An ASSERT in the test body ends the test at once, unlike one inside the nmcli helper.
    ASSERT_EQ(NetworkManagerSandbox::shell("nmcli c add type ethernet ifname eth1 ipv4.method auto ipv6.method disabled "
                                           "con-name " +
                                           quoteForShell(name) + " >/dev/null"),
              0);
    ASSERT_TRUE(debian.setSystemdNetInfo("eth1", networkRecord(MANUAL, "10.7.0.2", "255.255.0.0", "", {}, OFF)));
    EXPECT_EQ(setting(name, "ipv4.addresses"), "10.7.0.2/16");
    EXPECT_TRUE(eventually([] { return addressesOf("eth1") == Argv{"10.7.0.2/16"}; }, kSettle, kSettlePoll));
    EXPECT_FALSE(tree.exists("/M"));

    // A gateway that would end the quotes is refused before anything runs.
    const std::size_t before = fakes.calls("sudo").size();
    EXPECT_FALSE(debian.setSystemdNetInfo(
        "eth1", networkRecord(MANUAL, "10.7.0.3", "255.255.0.0", "1.2.3.4\"; touch " + marker + "; \"", {}, OFF)));
    EXPECT_EQ(fakes.calls("sudo").size(), before);
    EXPECT_EQ(setting(name, "ipv4.addresses"), "10.7.0.2/16");
    EXPECT_FALSE(tree.exists("/M"));
}

}  // namespace
}  // namespace veltra::qevo
