// The Debian back-end's network operations on scripted command output: what
// a real NetworkManager here cannot show (a radio, broken output, failing
// commands) and the checks made before the first command runs.

#include "sysdeck/settings/SettingsServiceDebian.h"
#include "common/testing/LogCapture.h"
#include "sysdeck/tests/support/NetworkRecord.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace veltra::qevo {
namespace {

using Argv = std::vector<std::string>;
using sysdecktest::networkRecord;

// The key is the exact text of the command. If the back-end words its listing differently,
// ScriptedUtilities finds no entry and answers with empty output and status 0, so a test then
// fails on its results and not on the lookup.
const std::string kList = "nmcli -t --color=no -f NAME,UUID,TYPE,DEVICE,ACTIVE c s";
// Tests append the quoted connection names, as in kInterfaces + " 'uplink'", so both the names and
// their order have to match what the back-end asks for.
const std::string kInterfaces =
    "nmcli -t --color=no -f connection.interface-name,802-3-ethernet.mac-address,802-11-wireless.mac-address c s";
const std::string kLinks = "ip -j link";

// Answers each command line from its table (unknown ones succeed silently)
// and keeps every command line it was given; a modify takes `modifyTime`.
class ScriptedUtilities : public ServiceUtilities {
public:
    // The lock is taken twice and released for the sleep in between. Held throughout, it would
    // make a second writer wait here and hide the interleaving that the concurrency test looks
    // for.
    ProcessResult execProcess(const std::string& command, const std::string&, const int&) override {
        {
            std::lock_guard lock(guard);
            commands.push_back(command);
        }
        // Matches "nmcli c m ..." but not the listing, which ends in " c s". The command is
        // recorded before the pause, so the pause widens the gap between a modify and the commands
        // that follow it.
        if (command.find(" c m ") != std::string::npos) std::this_thread::sleep_for(modifyTime);
        std::lock_guard lock(guard);
        const auto it = answers.find(command);
        if (it != answers.end()) return it->second;
        ProcessResult succeeded;
        succeeded.exitStatus = 0;
        return succeeded;
    }
    // Replaces an earlier answer to the same command, which lets a loop or a later step script new
    // output. It takes no lock, so it must not run while another thread is inside the back-end.
    void answer(const std::string& command, const std::string& output, int status = 0, const std::string& error = "") {
        ProcessResult& answered = answers[command];
        answered.output = output;
        answered.error = error;
        answered.exitStatus = status;
    }
    // The commands run with sudo, without the prefix.
    Argv changes() const {
        // Searching at position 0 tests for a prefix, and 8 is the length of "sudo -n ": "sudo -n
        // nmcli c reload" becomes "nmcli c reload", while a plain "ip -j link" is dropped. The
        // list is read without the lock, so threads using the back-end have to be joined first.
        Argv found;
        for (const std::string& command : commands) {
            if (command.rfind("sudo -n ", 0) == 0) found.push_back(command.substr(8));
        }
        return found;
    }

    // Keyed by the whole command line, so an answer to a changing command needs the "sudo -n "
    // that changes() strips.
    std::map<std::string, ProcessResult> answers;
    Argv commands;
    std::chrono::milliseconds modifyTime{0};
    std::mutex guard;
};

// The sysfs files and the scripted link list agree on the names and addresses of eth0 and wlan0.
// The utilities are shared with the back-end, so a test can change answers or clear the recorded
// commands between two calls.
class DebianNetwork : public ::testing::Test {
protected:
    DebianNetwork() : utilities(std::make_shared<ScriptedUtilities>()), debian(utilities) {
        tree.write("/sys/class/net/eth0/address", "02:00:00:00:00:e0\n");
        tree.write("/sys/class/net/eth0/carrier", "1\n");
        tree.write("/sys/class/net/wlan0/address", "02:00:00:00:00:a0\n");
        utilities->answer(kLinks, R"([{"ifname":"lo","address":"00:00:00:00:00:00"},)"
                                  R"({"ifname":"eth0","address":"02:00:00:00:00:e0"},)"
                                  R"({"ifname":"wlan0","address":"02:00:00:00:00:a0"}])");
    }
    // Rows are NAME:UUID:TYPE:DEVICE:ACTIVE. A colon inside a name is escaped, as in home\:wifi,
    // and DEVICE is empty for a connection that is not in use.
    void connections(const std::string& table) { utilities->answer(kList, table); }
    // Takes the plain name without nmcli's escapes, because the name is quoted for the shell here
    // just as it has to appear in the command.
    void details(const std::string& name, const std::string& text) {
        utilities->answer("nmcli -t --color=no con show " + quoteForShell(name), text);
    }
    // eth0 is the Ethernet connection "uplink".
    void uplinkOnEth0() {
        // The details of "uplink" are not scripted here. Writes succeed without them, but a test
        // that reads the connection has to call details() as well.
        connections("uplink:u1:802-3-ethernet:eth0:yes\n");
        utilities->answer(kInterfaces + " 'uplink'", "connection.interface-name:eth0\n802-3-ethernet.mac-address:\n");
    }

    sysdecktest::TempTree tree;
    // Has to stay declared before debian, whose initialiser receives it: members are initialised
    // in declaration order, whatever the constructor's list says.
    std::shared_ptr<ScriptedUtilities> utilities;
    SettingsServiceDebian debian;
};

TEST_F(DebianNetwork, ActiveWirelessConnectionIsReportedBesideTheWiredOne) {
    connections("uplink:u1:802-3-ethernet:eth0:yes\n"
                "bridge-slave-lan1:u2:802-3-ethernet::no\n"
                "home\\:wifi:u3:802-11-wireless:wlan0:yes\n"
                "old:u4:802-11-wireless::no\n");
    // The key names just the two active connections, in listing order; a query with other names
    // would get empty output. The wireless one has no interface name but a MAC in upper case with
    // escaped colons, while the link list has it in lower case, which is also how the result must
    // show it.
    utilities->answer(kInterfaces + " 'uplink' 'home:wifi'",
                      "connection.interface-name:eth0\n802-3-ethernet.mac-address:\n\n"
                      "connection.interface-name:\n802-11-wireless.mac-address:02\\:00\\:00\\:00\\:00\\:A0\n");
    details("uplink", "connection.master:\nconnection.interface-name:eth0\nipv4.method:auto\nipv4.addresses:\n"
                      "ipv4.gateway:\nipv4.ignore-auto-dns:no\nipv4.dns:\nIP4.ADDRESS[1]:10.0.0.7/8\n"
                      "IP4.GATEWAY:10.0.0.1\n");
    details("home:wifi", "connection.master:\nconnection.interface-name:\n802-11-wireless.mac-address:02:00:00:00:00:A0\n"
                         "ipv4.method:auto\nipv4.addresses:192.168.7.9/24\nipv4.ignore-auto-dns:yes\n"
                         "ipv4.dns:9.9.9.9\nIP4.ADDRESS[1]:192.168.7.9/24\nIP4.ADDRESS[2]:172.16.0.5/16\n");

    const std::vector<DefaultNetConfig> interfaces = debian.getNetInterfaceInfo();
    ASSERT_EQ(interfaces.size(), 2U);
    EXPECT_EQ(interfaces[0].name, "eth0");
    EXPECT_EQ(interfaces[0].ipConf, DHCPCLIENT);
    EXPECT_EQ(interfaces[0].dnsMode, AUTOMATIC);
    EXPECT_EQ(interfaces[0].address, "10.0.0.7");
    EXPECT_EQ(interfaces[0].gateway, "10.0.0.1");
    EXPECT_EQ(interfaces[0].macAddress, "02:00:00:00:00:e0");
    EXPECT_EQ(interfaces[1].name, "wlan0");
    EXPECT_EQ(interfaces[1].ipConf, DHCPCLIENT);
    EXPECT_EQ(interfaces[1].dnsMode, CUSTOM);
    EXPECT_EQ(interfaces[1].address, "172.16.0.5") << "the leased address, not the static one";
    EXPECT_EQ(interfaces[1].netmask, "255.255.0.0");
    EXPECT_EQ(interfaces[1].macAddress, "02:00:00:00:00:a0");
    // Reading must get by without a single sudo command.
    EXPECT_TRUE(utilities->changes().empty());
}

TEST_F(DebianNetwork, BrokenOutputIsALoggedFailureAndChangesNothing) {
    uplinkOnEth0();
    // The connection itself is complete, so the failures in the loop come from the link list
    // alone.
    details("uplink", "connection.master:\nconnection.interface-name:eth0\nipv4.method:manual\nipv4.addresses:\n");
    struct Case {
        const char* what;
        std::string links;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"not JSON", "Error: nothing", "'ip -j link' gave no JSON"},
        {"an element that is no object", "[1]", "gave an entry that is no object"},
        {"a name that is no text", R"([{"ifname":5,"address":"02:00:00:00:00:e0"}])", "'ifname' that is no text"},
        {"an address that is no text", R"([{"ifname":"eth0","address":[]}])", "'address' that is no text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps a message of an earlier case from satisfying this one.
        veltra::testing::LogCapture log;
        utilities->answer(kLinks, c.links);
        NetInterfaceConfig read;
        EXPECT_FALSE(debian.getSystemdNetInfo("eth0", read));
        EXPECT_TRUE(debian.getNetInterfaceInfo().empty());
        EXPECT_FALSE(debian.setSystemdNetInfo("eth0", networkRecord(MANUAL, "10.0.0.2", "255.0.0.0")));
        EXPECT_TRUE(log.contains(c.log));
        EXPECT_TRUE(utilities->changes().empty());
    }

    // A connection lacking a key nmcli always prints is left out.
    utilities->answer(kLinks, "[]");
    // The link list is now valid JSON, though empty, and the missing ipv4.method is what has to
    // fail the read.
    details("uplink", "connection.master:\nconnection.interface-name:eth0\nipv4.addresses:\n");
    veltra::testing::LogCapture log;
    NetInterfaceConfig read;
    EXPECT_FALSE(debian.getSystemdNetInfo("eth0", read));
    EXPECT_TRUE(debian.getNetInterfaceInfo().empty());
    EXPECT_TRUE(log.contains("getSystemdNetInfo() exception: ipv4.method missing"));
}

// Unlike tests that look at changes(), this one requires the whole command list to be empty: a
// record has to be refused before even a reading command runs.
TEST_F(DebianNetwork, RefusedRecordsRunNothing) {
    uplinkOnEth0();
    NetInterfaceConfig bridgeOnEth0 = networkRecord(DHCPCLIENT);
    bridgeOnEth0.bridgeEnabled = true;
    struct Case {
        const char* what;
        std::string interfaceName;
        NetInterfaceConfig config;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"interface name with a path", "../eth0", networkRecord(DHCPCLIENT), "invalid interface name"},
        {"bridge on a port", "eth0", bridgeOnEth0, "when enabling bridging iface-name supposed to be br0"},
        {"unknown mode", "eth0", networkRecord(UNKNOWN), "Unexpected / unknown NetInterfaceConfig"},
        {"non-contiguous netmask", "eth0", networkRecord(MANUAL, "10.0.0.2", "255.0.255.0"),
         "Could not determine CIDR address from IP: 10.0.0.2 and netmask: 255.0.255.0"},
        {"host netmask", "eth0", networkRecord(DHCPSERVER, "10.0.0.2", "255.255.255.255"), "invalid netmask in config"},
        {"gateway ending the quotes", "eth0", networkRecord(MANUAL, "10.0.0.2", "255.0.0.0", "1.2.3.4\"; touch M; \""),
         "invalid gateway address"},
        {"DNS with a command", "eth0", networkRecord(DHCPCLIENT, "", "", "", {"1.1.1.1$(touch M)"}, CUSTOM),
         "invalid DNS server address"},
        {"DNS by name", "eth0", networkRecord(MANUAL, "10.0.0.2", "255.0.0.0", "", {"dns.example"}, CUSTOM),
         "invalid DNS server address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        veltra::testing::LogCapture log;
        utilities->commands.clear();
        EXPECT_FALSE(debian.setSystemdNetInfo(c.interfaceName, c.config));
        EXPECT_TRUE(log.contains(c.log));
        EXPECT_TRUE(utilities->commands.empty()) << ::testing::PrintToString(utilities->commands);
    }
}

// The expected order is modify, teardown, activation, reload. The teardown follows the listing:
// with br0 present it is taken down and deleted before its two members, seven commands in all;
// with one member left over there is a single delete and no "down".
TEST_F(DebianNetwork, APortRecordRemovesOnlyTheBridgeConnectionsThatExist) {
    const std::string uplink = "uplink:u1:802-3-ethernet:eth0:yes\n";
    struct Case {
        const char* what;
        std::string others;
        Argv teardown;
    };
    const std::vector<Case> cases = {
        {"never bridged", "", {}},
        {"bridged", "br0:u2:bridge:br0:yes\nbridge-slave-lan1:u3:802-3-ethernet:enp1s0:yes\n"
                    "bridge-slave-lan2:u4:802-3-ethernet:eth0:yes\n",
         {"nmcli c down 'br0'", "nmcli c delete 'br0'", "nmcli c delete 'bridge-slave-lan1'",
          "nmcli c delete 'bridge-slave-lan2'"}},
        {"one member left over", "bridge-slave-lan2:u4:802-3-ethernet::no\n", {"nmcli c delete 'bridge-slave-lan2'"}},
    };
    utilities->answer(kInterfaces + " 'uplink'", "connection.interface-name:eth0\n802-3-ethernet.mac-address:\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // In the bridged case eth0 appears twice, for "uplink" and for "bridge-slave-lan2". The
        // write still has to pick "uplink", the connection that stays.
        connections(uplink + c.others);
        utilities->commands.clear();
        ASSERT_TRUE(debian.setSystemdNetInfo("eth0", networkRecord(DHCPCLIENT)));
        Argv expected = {"nmcli c m 'uplink' ipv4.method auto ipv4.addresses '' ipv4.gateway '' ipv4.dns '' "
                         "ipv4.ignore-auto-dns yes"};
        expected.insert(expected.end(), c.teardown.begin(), c.teardown.end());
        expected.insert(expected.end(), {"nmcli c up 'uplink'", "nmcli c reload"});
        EXPECT_EQ(utilities->changes(), expected);
    }
}

TEST_F(DebianNetwork, EachModeModifiesTheConnectionAndAFailedModifyIsAFailedWrite) {
    uplinkOnEth0();  // no bridge connections to remove
    struct Case {
        const char* what;
        NetInterfaceConfig config;
        Argv modify;
    };
    const std::vector<Case> cases = {
        {"static with own servers",
         networkRecord(MANUAL, "192.168.1.10", "255.255.255.0", "192.168.1.1", {"192.168.1.1", "192.168.1.2"}, CUSTOM),
         {"nmcli c m 'uplink' ipv4.method manual ipv4.addresses '192.168.1.10/24' ipv4.gateway '192.168.1.1' "
          "ipv4.dns '192.168.1.1 192.168.1.2' ipv4.ignore-auto-dns yes"}},
        {"DHCP client, its address ignored", networkRecord(DHCPCLIENT, "10.9.9.9", "255.0.0.0", "10.0.0.1", {}, AUTOMATIC),
         {"nmcli c m 'uplink' ipv4.method auto ipv4.addresses '' ipv4.gateway '' ipv4.dns '' ipv4.ignore-auto-dns no"}},
        {"DHCP server, no DNS settings of its own", networkRecord(DHCPSERVER, "192.168.10.1", "255.255.255.0", "", {}, CUSTOM),
         {"nmcli c m 'uplink' ipv4.method shared ipv4.addresses '192.168.10.1/24' ipv4.gateway '' ipv4.dns '' "
          "ipv4.ignore-auto-dns ''",
          "nmcli c up 'uplink'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        utilities->commands.clear();
        ASSERT_TRUE(debian.setSystemdNetInfo("eth0", c.config));
        // Server mode already lists one activation after its modify, so with the common ending its
        // sequence is modify, up, up, reload.
        Argv expected = c.modify;
        expected.insert(expected.end(), {"nmcli c up 'uplink'", "nmcli c reload"});
        EXPECT_EQ(utilities->changes(), expected);
    }

    // nmcli refuses the change, the connection comes up with its old settings:
    // the write failed all the same.
    const std::string modify = "sudo -n " + cases[0].modify[0];
    // Just this command is given status 2; the activation and the reload still succeed, so a later
    // success must not cover up the refused modify.
    utilities->answer(modify, "", 2, "Error: invalid");
    veltra::testing::LogCapture log;
    EXPECT_FALSE(debian.setSystemdNetInfo("eth0", cases[0].config));
    EXPECT_TRUE(log.contains("failed with error: Error: invalid"));
    // Without carrier nothing is activated and nothing reloaded.
    tree.write("/sys/class/net/eth0/carrier", "0\n");
    // The refused modify is still scripted, so the result is false as before. What this step adds
    // is the command list, now a single modify, and the carrier message in the log.
    utilities->commands.clear();
    EXPECT_FALSE(debian.setSystemdNetInfo("eth0", cases[0].config));
    EXPECT_EQ(utilities->changes(), Argv{cases[0].modify[0]}) << "nothing activated, nothing reloaded";
    EXPECT_TRUE(log.contains("carrier is OFF on connection uplink - iface: eth0"));
}

// Both writes target the same connection. Unless the back-end serialises them, the second modify
// would be recorded during the first one's 200 ms pause, ahead of the first "c up".
TEST_F(DebianNetwork, TwoWritesAtOnceDoNotInterleaveTheirCommands) {
    uplinkOnEth0();
    utilities->modifyTime = std::chrono::milliseconds(200);
    const NetInterfaceConfig first = networkRecord(MANUAL, "10.0.0.2", "255.0.0.0");
    const NetInterfaceConfig second = networkRecord(MANUAL, "10.0.0.3", "255.0.0.0");
    // One flag per thread, and firstDone is read after the join, so the flags need no lock.
    bool firstDone = false;
    bool secondDone = false;
    std::thread other([&] { firstDone = debian.setSystemdNetInfo("eth0", first); });
    secondDone = debian.setSystemdNetInfo("eth0", second);
    other.join();
    EXPECT_TRUE(firstDone);
    EXPECT_TRUE(secondDone);
    const Argv changes = utilities->changes();
    ASSERT_EQ(changes.size(), 6U) << ::testing::PrintToString(changes);
    // Each write's modify is followed by its own activation and reload.
    for (std::size_t start : {0U, 3U}) {
        EXPECT_EQ(changes[start].rfind("nmcli c m 'uplink'", 0), 0U) << changes[start];
        EXPECT_EQ(changes[start + 1], "nmcli c up 'uplink'");
        EXPECT_EQ(changes[start + 2], "nmcli c reload");
    }
    EXPECT_NE(changes[0], changes[3]);
}

TEST_F(DebianNetwork, ReadFailuresAnswerTheirFailureValues) {
    utilities->answer(kList, "", 8, "Error: NetworkManager is not running.");
    // The map starts with an entry to show that a failed read also empties it and leaves no stale
    // bridges to the caller.
    std::map<std::string, std::vector<std::string>> bridges{{"old", {"x"}}};
    EXPECT_FALSE(debian.getBridgeInterfaces(bridges));
    EXPECT_TRUE(bridges.empty());
    EXPECT_TRUE(debian.getNetInterfaceInfo().empty());
    EXPECT_FALSE(debian.setSystemdNetInfo("eth0", networkRecord(DHCPCLIENT)));
    EXPECT_TRUE(utilities->changes().empty());
    EXPECT_FALSE(debian.finalizeNetConfig()) << "there is no store step";

    utilities->answer("nmcli -t --color=no device show 'eth0'",
                      "GENERAL.DEVICE:eth0\nGENERAL.CONNECTION:\nIP4.DNS[1]:10.0.0.53\n");
    EXPECT_TRUE(debian.getDnsServers("eth0").empty()) << "no active connection";
    EXPECT_EQ(debian.getMacAddress("../../etc/passwd"), "");

    tree.write("/proc/net/route", "Iface\tDestination\tGateway \tFlags\n"
                                  "eth10\t00000000\t0101A8C0\t0003\n"
                                  "eth1\t0000A8C0\t00000000\t0001\n"
                                  "eth1\t00000000\t0201A8C0\t0003\n");
    std::string gateway;
    // Starts at a value that no row holds, so the check below proves it was written. The number is
    // expected as the table has it, without swapping bytes.
    std::uint32_t address = 1;
    ASSERT_TRUE(debian.getDefaultGateway("eth1", gateway, address));
    EXPECT_EQ(gateway, "192.168.1.2") << "a route of eth10 is not one of eth1";
    EXPECT_EQ(address, 0x0201A8C0U);
}

}  // namespace
}  // namespace veltra::qevo
