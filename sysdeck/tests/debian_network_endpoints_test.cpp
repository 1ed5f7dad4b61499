// The network endpoints over HTTP against the running sysdeck on a Debian
// root tree, its nmcli talking to a real NetworkManager in a network
// namespace of the test's own.

#include "sysdeck/tests/support/SysdeckProgram.h"
#include "sysdeck/tests/support/NetworkManagerSandbox.h"

#include "common/testing/Eventually.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <thread>

namespace {

using Argv = std::vector<std::string>;
using sysdecktest::NetworkManagerSandbox;

const std::string kPut = "/api/veltra/network/configuration";
const std::string kStore = "/api/veltra/network/configuration/network/configuration/store";

class DebianNetworkEndpoints : public sysdecktest::DebianProgram {
protected:
    DebianNetworkEndpoints() : sandbox(tree.root() + "/nm") {}
    // Before the tree is removed: nothing of /sys may be walked through.
    ~DebianNetworkEndpoints() override {
        // The flag stays false when SetUp skips before the mount, and then there is nothing to
        // take away. MNT_DETACH removes the mount from the tree at once, even if something below
        // it is still in use.
        if (sysMounted) ::umount2(tree.path("/sys").c_str(), MNT_DETACH);
    }

    void SetUp() override {
        // start gives the reason why the sandbox cannot run here, or an empty string. GTEST_SKIP
        // also leaves SetUp, so neither the mount nor the program's own setup follows.
        if (const std::string refused = sandbox.start(); !refused.empty()) {
            GTEST_SKIP() << refused;
        }
        // The program reads the sandbox's interfaces below its root.
        tree.makeDirectory("/sys");
        // Must come after the sandbox has started, so that the interfaces seen below the tree are
        // those of its namespace. MS_REC takes along what is mounted further down in /sys.
        ASSERT_EQ(::mount("/sys", tree.path("/sys").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
        sysMounted = true;
        // The commands have to reach the real nmcli here, as the tests look at what NetworkManager
        // makes of them and not just at the arguments.
        fakes.passSudoThrough();
        nmcli("c add type ethernet con-name uplink ifname eth0 ipv4.method manual ipv4.addresses 10.1.2.3/16 "
              "ipv4.gateway 10.1.0.1 ipv4.dns 10.1.0.53 ipv6.method disabled");
        nmcli("c up uplink");
        // The base class comes last, so the uplink connection is already up when the program is
        // asked for the first time.
        DebianProgram::SetUp();
    }

    // The arguments go through a shell and are split there, so a value with blanks needs its own
    // quotes.
    static void nmcli(const std::string& arguments) {
        ASSERT_EQ(NetworkManagerSandbox::shell("nmcli " + arguments + " >/dev/null"), 0) << arguments;
    }
    static std::string addressesOf(const std::string& interfaceName) {
        return NetworkManagerSandbox::output("ip -br -4 addr show dev " + interfaceName + " 2>/dev/null");
    }
    static bool eventuallyShows(const std::string& interfaceName, const std::string& address) {
        return veltra::testing::eventually(
            [&] { return addressesOf(interfaceName).find(address) != std::string::npos; }, std::chrono::seconds(15),
            std::chrono::milliseconds(100));
    }

    // Destroyed after the destructor body has detached /sys and before the base class, whose tree
    // holds the sandbox's directory.
    NetworkManagerSandbox sandbox;
    bool sysMounted = false;
};

TEST_F(DebianNetworkEndpoints, GetReportsNetworkManagersConnectionsAndPutAppliesAtOnce) {
    ASSERT_TRUE(eventuallyShows("eth0", "10.1.2.3/16"));
    // Asked from the sandbox and put into the expected body, as it is the one value there that the
    // test does not set or know beforehand.
    const std::string mac = NetworkManagerSandbox::macOf("eth0");
    const auto full = client->send("GET", "/api/veltra/network");
    EXPECT_EQ(full.status, 200);
    // The whole body is compared, so the order of the fields is pinned as well. The prefix /16
    // comes back as 255.255.0.0. The defaults name enp1s0 although only eth0 is listed as an
    // interface: they are fixed and do not depend on what is present.
    EXPECT_EQ(full.body,
              R"({"enableBridge":false,"ethIpv4":[)"
              R"({"ipConfiguration":"MANUAL","interfaceName":"eth0","ipAddress":"10.1.2.3","subnetMask":"255.255.0.0",)"
              R"("standardGateway":"10.1.0.1","macAddress":")" + mac +
                  R"(","dnsServer":{"configuration":"MANUAL","server":["10.1.0.53"]}}],)"
                  R"("ethIpv4Default":[)"
                  R"({"ipConfiguration":"DHCP","interfaceName":"eth0","ipAddress":"","subnetMask":"","standardGateway":"","dnsServer":{"configuration":"AUTOMATIC","server":[]}},)"
                  R"({"ipConfiguration":"DHCPSERVER","interfaceName":"enp1s0","ipAddress":"192.168.10.1","subnetMask":"255.255.255.0","standardGateway":"","dnsServer":{"configuration":"OFF","server":[]}}],)"
                  R"("interfaces":["eth0"]})");

    // No store step follows; unlike on the Yocto image, a PUT changes the running network
    // directly.
    const auto changed = put(kPut, R"({"ethIpv4":[{"interfaceName":"eth0","ipConfiguration":"MANUAL",)"
                                   R"("ipAddress":"192.168.1.10","subnetMask":"255.255.255.0","standardGateway":"192.168.1.1",)"
                                   R"("dnsServer":{"configuration":"MANUAL","server":["192.168.1.1","192.168.1.2"]}}]})");
    EXPECT_EQ(changed.status, 204) << changed.body;
    EXPECT_TRUE(eventuallyShows("eth0", "192.168.1.10/24")) << addressesOf("eth0");
    // Never bridged: no bridge connection to take down or delete, and no warning about one.
    const std::string log = sysdeck.log();
    EXPECT_EQ(log.find("nmcli c down 'br0'"), std::string::npos) << log;
    EXPECT_EQ(log.find("bridge-slave-lan"), std::string::npos) << log;
    EXPECT_EQ(log.find("[warning]"), std::string::npos) << log;
    const auto slim = client->send("GET", "/api/veltra/network/configuration");
    EXPECT_NE(slim.body.find(R"("ipAddress":"192.168.1.10","subnetMask":"255.255.255.0","standardGateway":"192.168.1.1")"),
              std::string::npos)
        << slim.body;

    // Refused before anything runs; the interface keeps its address.
    const std::size_t calls = fakes.calls("sudo").size();
    // The gateway closes a quote and adds a command. If it ever got into a shell line, touch would
    // leave a file M, which is looked for below.
    expectError(put(kPut, R"({"ethIpv4":[{"interfaceName":"eth0","ipConfiguration":"MANUAL","ipAddress":"10.0.0.2",)"
                          R"("subnetMask":"255.0.0.0","standardGateway":"1.2.3.4\"; touch M; \""}]})"),
                400, 1202);
    expectError(put(kPut, R"({"ethIpv4":[{"interfaceName":"eth7","ipConfiguration":"DHCP"}]})"), 400, 1202);
    // The record alone would be accepted; it is the role EXPERT that gets 403 here, with a code
    // other than the 1202 for bad data.
    expectError(put(kPut, R"({"ethIpv4":[{"interfaceName":"eth0","ipConfiguration":"DHCP"}]})", "EXPERT"), 403, 1150);
    EXPECT_EQ(fakes.calls("sudo").size(), calls);
    EXPECT_FALSE(tree.exists("/M"));
    // There is no store step on this image.
    expectError(post(kStore, ""), 500, 1101);
    EXPECT_TRUE(eventuallyShows("eth0", "192.168.1.10/24")) << addressesOf("eth0");
}

// All records have to be checked before the first is applied. If they were handled one by one,
// eth0 would already have its new address when the second record is refused.
TEST_F(DebianNetworkEndpoints, ARequestWithOneRefusedRecordChangesNoConnection) {
    ASSERT_TRUE(eventuallyShows("eth0", "10.1.2.3/16"));
    const std::string first = R"({"interfaceName":"eth0","ipConfiguration":"MANUAL","ipAddress":"10.9.9.9",)"
                              R"("subnetMask":"255.255.255.0"})";
    // One second record fails on its address, the other on an interface that does not exist, so
    // both kinds of check must come before the first change.
    for (const std::string second :
         {R"({"interfaceName":"eth0","ipConfiguration":"MANUAL","ipAddress":"999.1.1.1","subnetMask":"255.255.255.0"})",
          R"({"interfaceName":"eth7","ipConfiguration":"DHCP"})"}) {
        SCOPED_TRACE(second);
        expectError(put(kPut, R"({"ethIpv4":[)" + first + "," + second + "]}"), 400, 1202);
    }
    // The list can be empty because the fixture sets up its uplink by calling nmcli directly,
    // without sudo.
    EXPECT_TRUE(fakes.calls("sudo").empty()) << "nothing ran with privileges";
    // The stored connection and the live interface are checked separately, as either could change
    // without the other.
    EXPECT_NE(NetworkManagerSandbox::output("nmcli -g ipv4.addresses c s uplink").find("10.1.2.3/16"),
              std::string::npos);
    EXPECT_EQ(addressesOf("eth0").find("10.9.9.9"), std::string::npos) << addressesOf("eth0");
}

TEST_F(DebianNetworkEndpoints, BridgeRequestJoinsThePortsAndAPortRequestLeavesIt) {
    // The request names only br0; joining the port to it is the program's work.
    const auto on = put(kPut, R"({"enableBridge":true,"ethIpv4":[{"interfaceName":"br0","ipConfiguration":"MANUAL",)"
                              R"("ipAddress":"192.168.3.1","subnetMask":"255.255.255.0"}]})");
    EXPECT_EQ(on.status, 204) << on.body;
    EXPECT_TRUE(eventuallyShows("br0", "192.168.3.1/24")) << addressesOf("br0");
    const auto bridged = client->send("GET", "/api/veltra/network");
    EXPECT_EQ(bridged.status, 200);
    // rfind with position 0 finds the text only at the very start, so the bridge flag and br0 must
    // open the body while the fields after them are left open.
    EXPECT_EQ(bridged.body.rfind(R"({"enableBridge":true,"ethIpv4":[{"ipConfiguration":"MANUAL","interfaceName":"br0",)", 0),
              0U)
        << bridged.body;
    // The port is no longer listed once it belongs to the bridge.
    EXPECT_NE(bridged.body.find(R"("interfaces":["br0"])"), std::string::npos) << bridged.body;

    // enableBridge is left out here: a record for the port itself is enough to take it out of the
    // bridge, and the answer below must show the bridge as off.
    const auto off = put(kPut, R"({"ethIpv4":[{"interfaceName":"eth0","ipConfiguration":"MANUAL",)"
                               R"("ipAddress":"10.9.0.2","subnetMask":"255.255.255.0"}]})");
    EXPECT_EQ(off.status, 204) << off.body;
    EXPECT_TRUE(eventuallyShows("eth0", "10.9.0.2/24")) << addressesOf("eth0");
    const auto plain = client->send("GET", "/api/veltra/network/configuration");
    EXPECT_EQ(plain.body.rfind(R"({"enableBridge":false,"ethIpv4":[{"ipConfiguration":"MANUAL","interfaceName":"eth0",)", 0),
              0U)
        << plain.body;
}

}  // namespace
