// The network endpoints over HTTP against the running sysdeck on a Yocto
// root tree: what they answer, what they write and what a refusal leaves.

#include "sysdeck/tests/support/SysdeckProgram.h"

#include <gtest/gtest.h>

#include <net/if.h>

namespace {

using Argv = std::vector<std::string>;

const std::string kShadowBr0 = "/data/lib/systemd/network/10-br0.network-shadow";
const std::string kShadowEth1 = "/data/lib/systemd/network/10-eth1.network-shadow";
const std::string kPut = "/api/veltra/network/configuration";
const std::string kStore = "/api/veltra/network/configuration/network/configuration/store";

class NetworkEndpoints : public sysdecktest::YoctoProgram {
protected:
    NetworkEndpoints() {
        tree.makeDirectory("/data/lib/systemd/network");
        // The two files give their address in different places, br0 in [Network] and eth1 in a
        // section [Address] of its own; GET has to find both.
        tree.write("/lib/systemd/network/10-br0.network",
                   "[Match]\nName=br0\n[Network]\nAddress=10.1.2.3/16\nGateway=10.1.0.1\nDNS=10.1.0.53 \n");
        tree.write("/lib/systemd/network/10-eth1.network",
                   "[Match]\nName=eth1\n[Network]\nDHCPServer=yes\n[Address]\nAddress=192.168.10.1/24\n");
        tree.write("/sys/class/net/br0/address", "02:00:00:00:00:b0\n");
        tree.write("/sys/class/net/eth1/address", "02:00:00:00:00:e1\n");
        fakes.add("resolvectl", "Link 3 (br0): 10.1.0.53\n");
        fakes.add("ip");
        fakes.add("systemctl");
    }
    // Sends the role exactly as given in the X-ROLE header, so a test can pass a wrong one.
    sysdecktest::Answer send(const std::string& method, const std::string& path, const std::string& body,
                             const std::string& role = "ADMIN") {
        return client->send(method, path, body, {{"X-ROLE", role}});
    }
};

TEST_F(NetworkEndpoints, GetReportsTheActiveFilesInTheFullAndTheSlimForm) {
    // if_nametoindex returns 0 when the machine has no interface of that name.
    if (::if_nametoindex("br0") != 0 || ::if_nametoindex("eth1") != 0) {
        GTEST_SKIP() << "this machine has a br0 or eth1 of its own, whose live addresses would be reported";
    }
    const std::string current =
        R"({"enableBridge":false,"ethIpv4":[)"
        R"({"ipConfiguration":"MANUAL","interfaceName":"br0","ipAddress":"10.1.2.3","subnetMask":"255.255.0.0",)"
        R"("standardGateway":"10.1.0.1","macAddress":"02:00:00:00:00:b0","dnsServer":{"configuration":"MANUAL","server":["10.1.0.53"]}},)"
        R"({"ipConfiguration":"DHCPSERVER","interfaceName":"eth1","ipAddress":"192.168.10.1","subnetMask":"255.255.255.0",)"
        R"("standardGateway":"","macAddress":"02:00:00:00:00:e1","dnsServer":{"configuration":"OFF","server":["10.1.0.53"]}}])";
    const auto slim = client->send("GET", "/api/veltra/network/configuration");
    EXPECT_EQ(slim.status, 200);
    EXPECT_EQ(slim.body, current + "}");
    const auto full = client->send("GET", "/api/veltra/network");
    EXPECT_EQ(full.status, 200);
    // The defaults do not follow the active files: br0 is MANUAL above but DHCP here, with empty
    // addresses. They also carry no macAddress.
    EXPECT_EQ(full.body,
              current +
                  R"(,"ethIpv4Default":[)"
                  R"({"ipConfiguration":"DHCP","interfaceName":"br0","ipAddress":"","subnetMask":"","standardGateway":"","dnsServer":{"configuration":"AUTOMATIC","server":[]}},)"
                  R"({"ipConfiguration":"DHCPSERVER","interfaceName":"eth1","ipAddress":"192.168.10.1","subnetMask":"255.255.255.0","standardGateway":"","dnsServer":{"configuration":"OFF","server":[]}}],)"
                  R"("interfaces":["br0","eth1"]})");

    // One unreadable file fails the whole request, although the file of br0 is still good; no
    // partial list is sent.
    tree.write("/lib/systemd/network/10-eth1.network", "[Match\n");
    expectError(client->send("GET", "/api/veltra/network"), 500, 1101);
}

TEST_F(NetworkEndpoints, PutWritesTheShadowFilesAndStoreCommitsThem) {
    // The DNS configuration is accepted in small letters, whereas ipConfiguration is not: "dhcp"
    // is refused further down.
    const auto put = send("PUT", kPut,
                          R"({"ethIpv4":[{"interfaceName":"br0","ipConfiguration":"MANUAL","ipAddress":"192.168.1.10",)"
                          R"("subnetMask":"255.255.255.0","standardGateway":"192.168.1.1",)"
                          R"("dnsServer":{"configuration":"manual","server":["192.168.1.1","192.168.1.2"]}},)"
                          R"({"interfaceName":"eth1","ipConfiguration":"DHCP"}]})");
    EXPECT_EQ(put.status, 204) << put.body;
    EXPECT_EQ(tree.read(kShadowBr0),
              "[Match]\nName=br0\n[Network]\nAddress=192.168.1.10/24\nDNS=192.168.1.1 192.168.1.2 \nGateway=192.168.1.1\n");
    EXPECT_EQ(tree.read(kShadowEth1),
              "[DHCP]\nUseDNS=no\n[Match]\nName=eth1\n[Network]\nAddress=192.168.4.11/24\nDHCP=true\nDNS=\n");
    // A PUT alone runs no privileged command, so the network stays as it is until the store.
    EXPECT_TRUE(fakes.calls("sudo").empty());

    // Has to come before the accepted store, after which the committed file exists and its absence
    // proves nothing.
    expectError(send("POST", kStore, "", "EXPERT"), 403, 1150);
    EXPECT_FALSE(tree.exists("/data/lib/systemd/network/10-br0.network"));
    const auto store = send("POST", kStore, "");
    EXPECT_EQ(store.status, 204) << store.body;
    EXPECT_EQ(tree.read("/data/lib/systemd/network/10-br0.network"), tree.read(kShadowBr0));
    EXPECT_EQ(tree.read("/data/lib/systemd/network/10-eth1.network"), tree.read(kShadowEth1));
    // br0 is taken down before systemd-networkd restarts; the comparison fails if the two are
    // swapped.
    EXPECT_EQ(fakes.calls("sudo"), (std::vector<Argv>{{"-n", "ip", "link", "set", "br0", "down"},
                                                      {"-n", "systemctl", "restart", "systemd-networkd"}}));
}

TEST_F(NetworkEndpoints, BridgeRequestWritesTheMemberFile) {
    const auto put = send("PUT", kPut,
                          R"({"enableBridge":true,"ethIpv4":[{"interfaceName":"br0","ipConfiguration":"DHCP",)"
                          R"("dnsServer":{"configuration":"AUTOMATIC"}}]})");
    EXPECT_EQ(put.status, 204) << put.body;
    // The request names only br0, yet eth1 gets a file too, which makes it a member of the bridge
    // and holds no address of its own.
    EXPECT_EQ(tree.read(kShadowEth1), "[Match]\nName=eth1\n[Network]\nBridge=br0\n");
    EXPECT_EQ(tree.read(kShadowBr0),
              "[DHCP]\nUseDNS=yes\n[Match]\nName=br0\n[Network]\nAddress=192.168.3.11/24\nDHCP=true\nDNS=\n");
}

TEST_F(NetworkEndpoints, RefusedRequestsChangeNoFile) {
    // Acceptable on its own. Placed before a bad entry, it shows that the entries are checked
    // together before the first file is written; otherwise br0 would already have its shadow file.
    const std::string valid = R"({"interfaceName":"br0","ipConfiguration":"MANUAL","ipAddress":"10.0.0.2","subnetMask":"255.0.0.0"})";
    struct Case {
        const char* what;
        std::string body;
        std::string role;
        int status;
        int code;
    };
    const std::vector<Case> cases = {
        {"expert role", R"({"ethIpv4":[)" + valid + "]}", "EXPERT", 403, 1150},
        {"admin in small letters", R"({"ethIpv4":[)" + valid + "]}", "admin", 403, 1150},
        {"no ethIpv4", R"({"enableBridge":false})", "ADMIN", 400, 1207},
        {"empty ethIpv4", R"({"ethIpv4":[]})", "ADMIN", 400, 1207},
        {"null entry", R"({"ethIpv4":[)" + valid + ",null]}", "ADMIN", 400, 1207},
        {"unknown mode", R"({"ethIpv4":[{"interfaceName":"br0","ipConfiguration":"dhcp"}]})", "ADMIN", 400, 1207},
        {"second entry without netmask",
         R"({"ethIpv4":[)" + valid + R"(,{"interfaceName":"eth1","ipConfiguration":"DHCPSERVER","ipAddress":"10.0.0.3"}]})",
         "ADMIN", 400, 1207},
        {"bridge with two entries",
         R"({"enableBridge":true,"ethIpv4":[)" + valid + R"(,{"interfaceName":"eth1","ipConfiguration":"DHCP"}]})",
         "ADMIN", 400, 1207},
        {"interface the back-end refuses", R"({"ethIpv4":[{"interfaceName":"eth0","ipConfiguration":"DHCP"}]})",
         "ADMIN", 400, 1202},
        {"second entry with an impossible address",
         R"({"ethIpv4":[)" + valid +
             R"(,{"interfaceName":"eth1","ipConfiguration":"MANUAL","ipAddress":"999.1.1.1","subnetMask":"255.255.255.0"}]})",
         "ADMIN", 400, 1202},
        {"second entry on an interface the back-end refuses",
         R"({"ethIpv4":[)" + valid + R"(,{"interfaceName":"eth0","ipConfiguration":"DHCP"}]})", "ADMIN", 400, 1202},
        {"DNS entry adding a section",
         R"({"ethIpv4":[{"interfaceName":"br0","ipConfiguration":"DHCP","dnsServer":{"configuration":"MANUAL","server":["1.1.1.1\n[Match]"]}}]})",
         "ADMIN", 400, 1202},
        {"gateway adding a line",
         R"({"ethIpv4":[{"interfaceName":"br0","ipConfiguration":"MANUAL","ipAddress":"10.0.0.2","subnetMask":"255.0.0.0","standardGateway":"10.0.0.1\nDHCP=yes"}]})",
         "ADMIN", 400, 1202},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectError(send("PUT", kPut, c.body, c.role), c.status, c.code);
        // No row may write a shadow file. One left behind would fail the rows after it as well, so
        // the first trace reported names the cause.
        EXPECT_FALSE(tree.exists(kShadowBr0));
        EXPECT_FALSE(tree.exists(kShadowEth1));
    }
    // Only br0 written: the store refuses and commits nothing.
    EXPECT_EQ(send("PUT", kPut, R"({"ethIpv4":[)" + valid + "]}").status, 204);
    // The store needs the shadow files of both interfaces, and eth1 has none. br0 is not committed
    // alone, and neither the link nor the service is touched.
    expectError(send("POST", kStore, ""), 500, 1101);
    EXPECT_FALSE(tree.exists("/data/lib/systemd/network/10-br0.network"));
    EXPECT_TRUE(fakes.calls("sudo").empty());
}

// A well-formed request gets the same message as an invalid host would. The role and the required
// fields are still checked first: the same body gives 403 for EXPERT, and an empty url or a
// missing interfaceName gives 1207.
TEST_F(NetworkEndpoints, PingIsUnsupportedOnYocto) {
    const std::string path = "/api/veltra/network/ping";
    const auto answer = send("POST", path, R"({"url":"127.0.0.1","interfaceName":"br0"})");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"message": "bad request: invalid host or interfaceName"})");
    expectError(send("POST", path, R"({"url":"127.0.0.1","interfaceName":"br0"})", "EXPERT"), 403, 1150);
    expectError(send("POST", path, R"({"url":"","interfaceName":"br0"})"), 400, 1207);
    expectError(send("POST", path, R"({"url":"127.0.0.1"})"), 400, 1207);
}

}  // namespace
