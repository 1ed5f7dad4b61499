// Discovery over a real broadcast: the simulated master lives in a network
// namespace of its own, reached through a veth pair.
#include "common/process/ChildProcess.h"
#include "linkvane/core/eip/EipScanner.h"
#include "linkvane/core/eip/tests/SimMasterProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace veltra::qevo;
using namespace std::chrono_literals;

namespace {

// Arguments go to ip one by one, without a shell. True means exit status 0. The error text is
// overwritten on each call, so after a chain that stopped early it belongs to the step that
// failed.
bool runIp(std::vector<std::string> args, std::string* error = nullptr) {
    proc::Command command;
    command.argv = {"ip"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.timeout = 10s;
    const auto result = proc::run(command);
    if (error) {
        *error = result.startError.empty() ? result.error : result.startError;
    }
    return result.exitStatus == 0;
}

// A namespace with one end of a veth pair; the other end stays here.
class NamespaceLink {
public:
    // Names and subnet derive from the process id so that parallel runs rarely collide, and the
    // shortened id keeps interface names within the kernel's 15 characters. Process 123456 gives
    // id 23456 and subnet 10.213.207.
    NamespaceLink() {
        const auto id = std::to_string(::getpid() % 100000);
        name = "lvqeip" + id;
        hostSide = "lvqh" + id;
        nsSide = "lvqn" + id;
        const auto subnet = "10.213." + std::to_string(::getpid() % 250 + 1);
        hostAddress = subnet + ".1";
        nsAddress = subnet + ".2";
        broadcast = subnet + ".255";
    }
    bool create(std::string& error) {
        // Set by the first step alone, so the destructor also cleans up when a later step fails.
        created = runIp({"netns", "add", name}, &error);
        // The order matters: the pair must exist before one end can move, and that end is
        // configured from inside the namespace once it is there. The chain stops at the first
        // failure.
        return created && runIp({"link", "add", hostSide, "type", "veth", "peer", "name", nsSide}, &error) &&
               runIp({"link", "set", nsSide, "netns", name}, &error) &&
               runIp({"addr", "add", hostAddress + "/24", "brd", "+", "dev", hostSide}, &error) &&
               runIp({"link", "set", hostSide, "up"}, &error) &&
               runIp({"netns", "exec", name, "ip", "addr", "add", nsAddress + "/24", "brd", "+", "dev", nsSide}, &error) &&
               runIp({"netns", "exec", name, "ip", "link", "set", nsSide, "up"}, &error) &&
               runIp({"netns", "exec", name, "ip", "link", "set", "lo", "up"}, &error);
    }
    ~NamespaceLink() {
        if (created) {
            // Deleting one end of a veth pair removes the other too. Failures are ignored, as the
            // link may not exist yet.
            runIp({"link", "del", hostSide});
            runIp({"netns", "del", name});
        }
    }
    std::string name, hostSide, nsSide, hostAddress, nsAddress, broadcast;

private:
    bool created = false;
};

// Looks only at the test's own link, so the broadcast never leaves this machine.
class OwnLinkScanner : public EipScanner {
public:
    explicit OwnLinkScanner(std::string link) : link(std::move(link)) {}
    std::unordered_set<std::string> listNetworkInterfaces(bool) override { return {link}; }

private:
    std::string link;
};

}  // namespace

TEST(EipDiscoveryNetns, BroadcastFindsTheMasterBehindAVethPair) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "network namespaces need root; skipping the broadcast discovery test";
    }
    // Declared before the simulator, so it is destroyed after it and the namespace outlives the
    // process running inside.
    NamespaceLink link;
    std::string error;
    if (!link.create(error)) {
        GTEST_SKIP() << "network namespaces or veth pairs are not allowed here (" << error
                     << "); skipping the broadcast discovery test";
    }
    eiptest::SimMasterProcess sim(link.nsAddress, {"--broadcast", link.broadcast, "--ports", "8"},
                                  {"ip", "netns", "exec", link.name});
    // With a prefix, start returns as soon as the process is spawned, hence the separate wait for
    // the TCP port.
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(eiptest::eventually([&] { return eiptest::tcpAccepts(link.nsAddress, 44818); }, 10s))
        << "the simulator in the namespace did not come up";

    OwnLinkScanner scanner(link.hostSide);
    const auto addresses = scanner.listInterfaceAddresses();
    // Exactly one address shows that the override limited the scan to the test's link.
    ASSERT_EQ(addresses.size(), 1u) << "ip -o -4 a did not list " << link.hostSide << ":\n"
                                    << scanner.execProcess("/sbin/ip -o -4 a", "", 5).output;
    EXPECT_EQ(addresses[0].broadcast, link.broadcast);
    const auto found = scanner.scanForMasters({});
    ASSERT_EQ(found.size(), 1u);
    // This address exists only inside the namespace, so the reply must have crossed the pair.
    EXPECT_EQ(found[0].ipAddress, link.nsAddress);
    EXPECT_EQ(found[0].productName, "Veltra IO-Link Master 8P sim");
    EXPECT_TRUE(found[0].supported);
}
