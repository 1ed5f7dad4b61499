// The network read of the Yocto back-end against real interfaces: a bridge
// br0 and a port eth1 in a namespace of the test's own, with addresses and
// default routes set by hand, as on a gateway whose network is up.

#include "sysdeck/settings/SettingsServiceYocto.h"
#include "common/testing/FakeCommands.h"
#include "sysdeck/tests/support/NetworkSandbox.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

namespace veltra::qevo {
namespace {

using sysdecktest::NetworkSandbox;

std::string describe(const DefaultNetConfig& entry) {
    return entry.name + " " + std::string(netConfModeName(entry.ipConf)) + " " +
           std::string(dnsModeName(entry.dnsMode)) + " " +
           entry.address + " " + entry.netmask + " gw=" + entry.gateway + " " + entry.macAddress;
}

class YoctoNetworkLive : public ::testing::Test {
protected:
    YoctoNetworkLive() : fakes(tree.path("/fakebin")) {
        fakes.add("resolvectl", "Link 4 (br0): 192.0.2.53\n");
        fakes.usePath();
        NetworkSandbox::showLiveKernelIn(tree.root());
    }
    void SetUp() override {
        if (!sandbox.skipReason().empty()) {
            GTEST_SKIP() << sandbox.skipReason();
        }
        ASSERT_TRUE(sandbox.ready()) << sandbox.failure();
    }
    void ip(const std::vector<std::string>& args) { ASSERT_EQ(sandbox.ip(args), ""); }

    sysdecktest::TempTree tree;
    veltra::testing::FakeCommands fakes;
    NetworkSandbox sandbox;
    SettingsServiceYocto yocto;
};

TEST_F(YoctoNetworkLive, ReportsTheLiveAddressNetmaskGatewayAndMacOfEachInterface) {
    // br0 is a DHCP client: its fallback address is not what it reports
    // while a leased one is there, even when the fallback came last.
    tree.write(SettingsServiceYocto::activeFile("br0"),
               "[Match]\nName=br0\n[Network]\nDHCP=ipv4\nAddress=192.168.3.11/24\n");
    tree.write(SettingsServiceYocto::activeFile("eth1"),
               "[Match]\nName=eth1\n[Network]\nAddress=198.51.100.1/24\nGateway=198.51.100.254\nDNS=198.51.100.53 \n");
    ip({"addr", "add", "192.0.2.10/24", "dev", "br0"});
    ip({"addr", "add", "192.168.3.11/24", "dev", "br0"});
    ip({"addr", "add", "198.51.100.1/25", "dev", "eth1"});
    ip({"route", "add", "default", "via", "192.0.2.1", "dev", "br0", "metric", "100"});
    ip({"route", "add", "default", "via", "198.51.100.126", "dev", "eth1", "metric", "200"});

    NetworkSandbox::Inside inside(sandbox);
    ASSERT_TRUE(inside.entered());
    std::vector<std::string> listed;
    for (const DefaultNetConfig& entry : yocto.getNetInterfaceInfo()) {
        listed.push_back(describe(entry));
    }
    // The live netmask and the kernel's default route win over the file's.
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "br0 DHCPCLIENT AUTOMATIC 192.0.2.10 255.255.255.0 gw=192.0.2.1 02:00:00:00:00:b0",
                          "eth1 MANUAL CUSTOM 198.51.100.1 255.255.255.128 gw=198.51.100.126 02:00:00:00:00:e1",
                      }));
    std::map<std::string, std::vector<std::string>> bridges;
    ASSERT_TRUE(yocto.getBridgeInterfaces(bridges));
    EXPECT_EQ(bridges, (std::map<std::string, std::vector<std::string>>{{"br0", {"eth0"}}}));

    // A gateway outside the interface's subnet is not reported as its gateway.
    ip({"route", "del", "default", "dev", "br0"});
    ip({"route", "add", "default", "via", "203.0.113.1", "dev", "br0", "onlink", "metric", "100"});
    const std::vector<DefaultNetConfig> again = yocto.getNetInterfaceInfo();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(describe(again[0]), "br0 DHCPCLIENT AUTOMATIC 192.0.2.10 255.255.255.0 gw= 02:00:00:00:00:b0");
}

}  // namespace
}  // namespace veltra::qevo
