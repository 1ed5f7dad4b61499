// The network endpoints of sysdeck on a Yocto root tree against real
// interfaces: the program runs inside a network namespace of the test's own
// (br0 with eth0, and eth1), and what the store request commits is applied
// by a real systemd-networkd there, started in place of the restart.

#include "sysdeck/tests/support/NetworkSandbox.h"
#include "sysdeck/tests/support/SysdeckProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

using sysdecktest::NetworkSandbox;

// Runs sysdeck inside a network namespace with real interfaces, so that answers and stored
// settings can be compared with the kernel's state. The first test sets addresses and routes by
// hand and reads them through a GET. The second sends a PUT and a store request and waits until a
// real systemd-networkd has applied the committed files. The namespace must be entered before
// sysdeck starts, since a process gets the network namespace of the one that creates it.
const std::string kCommitted = "/data/lib/systemd/network";
const std::string kConfiguration = "/api/veltra/network/configuration";
const std::string kStore = "/api/veltra/network/configuration/network/configuration/store";

class LiveNetworkEndpoints : public sysdecktest::YoctoProgram {
protected:
    LiveNetworkEndpoints() {
        NetworkSandbox::showLiveKernelIn(tree.root());
        // As on the image: the committed files are the active ones.
        tree.makeDirectory(kCommitted);
        tree.makeDirectory("/lib/systemd");
        // The target is relative so that it resolves within the tree: two steps up from
        // lib/systemd is the tree's root, and data/lib/systemd/network follows from there. Files
        // committed by the store are thereby the ones a GET reads.
        std::filesystem::create_directory_symlink("../../data/lib/systemd/network",
                                                  tree.path("/lib/systemd/network"));
        fakes.add("resolvectl", "Link 4 (br0): 192.0.2.53\n");
        // This fake only records. The store's "ip link set br0 down" therefore leaves the real br0
        // alone, while the tests change the interfaces through sandbox.ip.
        fakes.add("ip");
    }
    void SetUp() override {
        // A machine that can't provide the sandbox skips the test; one that should but fails to
        // set it up fails it. Either way SetUp returns here, before sysdeck is started.
        if (!sandbox.skipReason().empty()) {
            GTEST_SKIP() << sandbox.skipReason();
        }
        ASSERT_TRUE(sandbox.ready()) << sandbox.failure();
        // sysdeck and the client's sockets then live in the sandbox too.
        inside = std::make_unique<NetworkSandbox::Inside>(sandbox);
        ASSERT_TRUE(inside->entered());
        YoctoProgram::SetUp();
    }
    // An empty string means the command succeeded; otherwise the assertion prints the text that
    // came back.
    void ip(const std::vector<std::string>& args) { ASSERT_EQ(sandbox.ip(args), ""); }
    sysdecktest::Answer send(const std::string& method, const std::string& path, const std::string& body = "") {
        return client->send(method, path, body, {{"X-ROLE", "ADMIN"}});
    }

    NetworkSandbox sandbox;
    // Created only in SetUp, once the sandbox is known to be ready. It is declared after the
    // sandbox it was made from, so it is destroyed first.
    std::unique_ptr<NetworkSandbox::Inside> inside;
};

TEST_F(LiveNetworkEndpoints, GetReportsTheLiveInterfacesAndTheBridgeMembership) {
    tree.write(kCommitted + "/10-br0.network",
               "[Match]\nName=br0\n[Network]\nAddress=192.0.2.99/24\nGateway=192.0.2.254\nDNS=192.0.2.53 \n");
    tree.write(kCommitted + "/10-eth1.network", "[Match]\nName=eth1\n[Network]\nBridge=br0\n");
    // The membership is set in the kernel as well as in eth1's file. While it lasts, eth1 appears
    // neither among the entries nor in the list of interfaces.
    ip({"link", "set", "eth1", "master", "br0"});
    ip({"addr", "add", "192.0.2.10/24", "dev", "br0"});
    ip({"route", "add", "default", "via", "192.0.2.1", "dev", "br0"});

    const auto bridged = client->send("GET", kConfiguration);
    EXPECT_EQ(bridged.status, 200);
    EXPECT_EQ(bridged.body,
              R"({"enableBridge":true,"ethIpv4":[)"
              R"({"ipConfiguration":"MANUAL","interfaceName":"br0","ipAddress":"192.0.2.10","subnetMask":"255.255.255.0",)"
              R"("standardGateway":"192.0.2.1","macAddress":"02:00:00:00:00:b0","dnsServer":{"configuration":"MANUAL","server":["192.0.2.53"]}}]})");
    const auto full = client->send("GET", "/api/veltra/network");
    EXPECT_NE(full.body.find(R"("interfaces":["br0"])"), std::string::npos) << full.body;

    // File and kernel are changed together again, this time to take eth1 out of the bridge, and it
    // returns as an entry with its own address.
    tree.write(kCommitted + "/10-eth1.network", "[Match]\nName=eth1\n[Network]\nAddress=198.51.100.1/24\n");
    ip({"link", "set", "eth1", "nomaster"});
    ip({"addr", "add", "198.51.100.1/24", "dev", "eth1"});
    const auto separate = client->send("GET", kConfiguration);
    EXPECT_NE(separate.body.find(R"({"enableBridge":false,)"), std::string::npos) << separate.body;
    EXPECT_NE(separate.body.find(R"("interfaceName":"eth1","ipAddress":"198.51.100.1","subnetMask":"255.255.255.0",)"
                                 R"("standardGateway":"","macAddress":"02:00:00:00:00:e1")"),
              std::string::npos)
        << separate.body;
}

TEST_F(LiveNetworkEndpoints, StoredSettingsAreAppliedByNetworkd) {
    ASSERT_EQ(sandbox.superviseNetworkd(tree.path(kCommitted)), "");
    // Turns the fake's recorded "restart systemd-networkd" into a restart of the daemon in the
    // sandbox, which reads the committed directory given above.
    fakes.addWithAction("systemctl", sandbox.restartCommand());

    const auto put = send("PUT", kConfiguration,
                          R"({"ethIpv4":[{"interfaceName":"br0","ipConfiguration":"MANUAL","ipAddress":"203.0.113.5",)"
                          R"("subnetMask":"255.255.255.0","standardGateway":"203.0.113.1",)"
                          R"("dnsServer":{"configuration":"MANUAL","server":["203.0.113.53"]}},)"
                          R"({"interfaceName":"eth1","ipConfiguration":"DHCPSERVER","ipAddress":"198.51.100.77",)"
                          R"("subnetMask":"255.255.255.0"}]})");
    ASSERT_EQ(put.status, 204) << put.body;
    EXPECT_TRUE(sandbox.addresses("br0").empty()) << "a PUT alone must not change the running network";
    const auto store = send("POST", kStore);
    ASSERT_EQ(store.status, 204) << store.body;
    // networkd sets the addresses on its own time after the store has answered 204, so the test
    // waits for them instead of checking once.
    EXPECT_TRUE(sandbox.waitForAddress("br0", "203.0.113.5/24")) << sandbox.networkdLog();
    EXPECT_TRUE(sandbox.waitForAddress("eth1", "198.51.100.77/24")) << sandbox.networkdLog();
    EXPECT_TRUE(sandbox.waitForDefaultRoute("203.0.113.1 br0")) << sandbox.networkdLog();
    const auto current = client->send("GET", kConfiguration);
    EXPECT_NE(current.body.find(R"("interfaceName":"br0","ipAddress":"203.0.113.5","subnetMask":"255.255.255.0",)"
                                R"("standardGateway":"203.0.113.1")"),
              std::string::npos)
        << current.body;
    // The address in this entry is the live one, while the mode DHCPSERVER is what the PUT asked
    // for.
    EXPECT_NE(current.body.find(R"({"ipConfiguration":"DHCPSERVER","interfaceName":"eth1","ipAddress":"198.51.100.77")"),
              std::string::npos)
        << current.body;

    // A second store restarts the running networkd, which reads the files anew.
    ASSERT_EQ(send("PUT", kConfiguration,
                   R"({"ethIpv4":[{"interfaceName":"eth1","ipConfiguration":"MANUAL","ipAddress":"198.51.100.99",)"
                   R"("subnetMask":"255.255.255.0"}]})")
                  .status,
              204);
    // The second PUT names only eth1, yet the store accepts it, because br0's shadow file from the
    // first PUT is still in place.
    ASSERT_EQ(send("POST", kStore).status, 204);
    EXPECT_TRUE(sandbox.waitForAddress("eth1", "198.51.100.99/24")) << sandbox.networkdLog();
    EXPECT_EQ(fakes.calls("systemctl"),
              (std::vector<std::vector<std::string>>{{"restart", "systemd-networkd"}, {"restart", "systemd-networkd"}}));
}

}  // namespace
