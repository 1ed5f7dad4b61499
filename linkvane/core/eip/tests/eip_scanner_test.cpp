/*
 * Checks how EtherNet/IP masters are found: which product revisions count as supported, which
 * interface links are listed, how the ip tool's output becomes addresses, how a command is run,
 * and what a scan reports. The tests of interface addresses feed a scanner with a canned command
 * answer and a temporary directory of links, then check the result, the log and the recorded
 * commands. The process test runs real binaries. The last test scans simulated masters on
 * loopback, which have to be started before the scan.
 */
#include "common/eip/EipConstants.h"
#include "linkvane/core/eip/EipScanner.h"
#include "linkvane/core/eip/tests/SimMasterProcess.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace veltra::qevo;
using namespace std::chrono_literals;

namespace {

// The operating-system edges of the scanner, replaced by what a test gives.
class FakeEdgesScanner : public EipScanner {
public:
    explicit FakeEdgesScanner(std::string netDirectory) : EipScanner(std::move(netDirectory), 500ms) {}
    // Starts no process. The time-out is appended to the recorded command, so one string
    // comparison checks both, and the second argument is dropped, so no test can check it.
    ProcessResult execProcess(const std::string& command, const std::string&, int timeout) override {
        commands.push_back(command + " " + std::to_string(timeout));
        return ipResult;
    }
    // What the ip command answers.
    void answer(std::string output, int exitStatus, std::string error = "") {
        ipResult.output = std::move(output);
        ipResult.error = std::move(error);
        ipResult.exitStatus = exitStatus;
    }
    // Kept until the next answer(), so repeated commands get the same result.
    ProcessResult ipResult;
    std::vector<std::string> commands;
};

// Nothing is created at the link targets, so the kind of an interface shows only in the target's
// path: eth0 and eth1 lead to devices/pci..., lo and br0 to devices/virtual.
void makeNetClass(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink("../../devices/pci0000:00/0000:00:03.0/net/eth0", dir / "eth0");
    std::filesystem::create_symlink("../../devices/pci0000:00/0000:00:04.0/net/eth1", dir / "eth1");
    std::filesystem::create_symlink("../../devices/virtual/net/lo", dir / "lo");
    std::filesystem::create_symlink("../../devices/virtual/net/br0", dir / "br0");
    // A plain file among the links: neither listing may return it as an interface.
    std::ofstream(dir / "bonding_masters") << "\n";
}

// Of these five lines only eth0 and br0 yield an address. lo and eth1 have no brd part, and wlan0
// is complete but has no link in the directory made by makeNetClass.
const char* kIpOutput =
    "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
    "2: eth0    inet 192.168.1.10/24 brd 192.168.1.255 scope global eth0\\       valid_lft forever\n"
    "12: br0    inet 10.1.0.1/16 brd 10.1.255.255 scope global br0\\       valid_lft forever\n"
    "13: wlan0    inet 172.16.0.5/24 brd 172.16.0.255 scope global wlan0\\       valid_lft forever\n"
    "14: eth1    inet 10.9.9.9/32 scope global eth1\\       valid_lft forever\n";

}  // namespace

TEST(EipScanner, SupportedMasterTableComparesRevisions) {
    struct Case {
        std::uint32_t productCode;
        std::uint8_t major;
        std::uint8_t minor;
        bool supported;
    };
    // The major number decides before the minor: for the four-port product 2.0 passes although 1.1
    // fails, and 0.9 fails although its minor is above 2. The last case has the same low 16 bits
    // as a supported code, so a lookup that cut the code to 16 bits would wrongly accept it.
    const Case cases[] = {
        {eip::kFourPortProductCode, 1, 2, true},   {eip::kFourPortProductCode, 1, 1, false},
        {eip::kFourPortProductCode, 2, 0, true},   {eip::kFourPortProductCode, 0, 9, false},
        {eip::kEightPortProductCodes[4], 2, 0, true}, {eip::kEightPortProductCodes[4], 1, 9, false},
        {eip::kEightPortProductCodes[9], 1, 0, true}, {123, 9, 9, false},
        {0x10000u + eip::kFourPortProductCode, 9, 9, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSupportedMaster(c.productCode, c.major, c.minor), c.supported)
            << c.productCode << " " << int(c.major) << "." << int(c.minor);
    }
}

TEST(EipScanner, ListsOnlyNonVirtualInterfaceLinks) {
    veltra::testing::TempDir dir;
    makeNetClass(dir / "net");
    EipScanner scanner((dir / "net").string());
    EXPECT_EQ(scanner.listNetworkInterfaces(true), (std::unordered_set<std::string>{"eth0", "eth1"}));
    EXPECT_EQ(scanner.listNetworkInterfaces(false), (std::unordered_set<std::string>{"eth0", "eth1", "lo", "br0"}));
    // A directory that does not exist gives an empty set, not an exception.
    EXPECT_TRUE(EipScanner((dir / "missing").string()).listNetworkInterfaces(true).empty());
}

TEST(EipScanner, AddressesOfWantedInterfacesWithBroadcastIncludingLongIndexes) {
    veltra::testing::TempDir dir;
    makeNetClass(dir / "net");
    FakeEdgesScanner scanner((dir / "net").string());
    scanner.answer(kIpOutput, 0);
    veltra::testing::LogCapture log;
    const auto addresses = scanner.listInterfaceAddresses();
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[0].interfaceName, "eth0");
    EXPECT_EQ(addresses[0].address, "192.168.1.10/24");
    EXPECT_EQ(addresses[0].broadcast, "192.168.1.255");
    EXPECT_EQ(addresses[1].interfaceName, "br0");  // index 12: two digits
    EXPECT_EQ(addresses[1].broadcast, "10.1.255.255");
    // Exactly one command for the whole listing, not one per interface; the trailing 2 is the
    // time-out.
    EXPECT_EQ(scanner.commands, std::vector<std::string>{"/sbin/ip -o -4 a 2"});
    // eth1 must be logged too, although it has no broadcast and so is absent from the result.
    for (const char* name : {"ifname: eth0", "ifname: eth1", "ifname: br0"}) {
        EXPECT_TRUE(log.contains(name)) << name;
    }

    // The output is still the usable one from above, so an empty result shows that a non-zero exit
    // status alone discards it.
    scanner.answer(kIpOutput, 1, "failed");
    EXPECT_TRUE(scanner.listInterfaceAddresses().empty());
    // -1 is the status execProcess gives on a time-out; a scan without given addresses then finds
    // nothing and does not throw.
    scanner.answer(kIpOutput, -1);
    EXPECT_TRUE(scanner.scanForMasters({}).empty());
}

TEST(EipScanner, IpLinesNeedIndexNameInetAndBroadcast) {
    struct Case {
        const char* line;
        bool matches;
    };
    // The index may have several digits but has to open the line and be followed by a colon and a
    // blank: a leading blank, a leading letter or "2:eth0" is refused. inet6 must not pass as
    // inet, even with a brd part.
    const Case cases[] = {
        {"2: eth0    inet 192.168.1.10/24 brd 192.168.1.255 scope global eth0", true},
        {"123: veth9    inet 10.0.0.1/24 brd 10.0.0.255 scope global", true},
        {"1: lo    inet 127.0.0.1/8 scope host lo", false},
        {" 2: eth0 inet 192.168.1.10/24 brd 192.168.1.255", false},
        {"2:eth0 inet 192.168.1.10/24 brd 192.168.1.255", false},
        {"x2: eth0 inet 192.168.1.10/24 brd 192.168.1.255", false},
        {"2: eth0 inet6 fe80::1/64 brd x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseIpAddressLine(c.line).has_value(), c.matches) << c.line;
    }
}

TEST(EipScanner, ExecProcessCapturesAndTimesOut) {
    EipScanner scanner;
    // The two blanks come back as one: the command is split into words, and echo joins its
    // arguments with a single blank.
    const auto echo = scanner.execProcess("/bin/echo a  b", "", 2);
    EXPECT_EQ(echo.output, "a b\n");
    EXPECT_EQ(echo.exitStatus, 0);
    const auto start = std::chrono::steady_clock::now();
    // The bound of 4 s, far below the 30 s of the sleep, shows that the call gives up on the child
    // and does not wait for its end.
    const auto slow = scanner.execProcess("/bin/sleep 30", "", 1);
    EXPECT_EQ(slow.exitStatus, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(EipScanner, GivenAddressesAreScannedDirectlyAndEveryVendorIsReported) {
    // 1.1 is the highest four-port revision the table test above refuses, so this master is found
    // but not supported.
    eiptest::SimMasterProcess ours(eiptest::uniqueLoopbackAddress(), {"--revision", "1.1"});
    eiptest::SimMasterProcess foreign(eiptest::uniqueLoopbackAddress(), {"--vendor-id", "77", "--serial", "42"});
    ASSERT_TRUE(ours.start());
    ASSERT_TRUE(foreign.start());
    FakeEdgesScanner scanner("/nonexistent");
    veltra::testing::LogCapture log;
    // The malformed entry stands between two good ones: it must yield no result and must not end
    // the scan before the third. The results keep the order of the given addresses.
    const auto found = scanner.scanForMasters({ours.address, "not-an-address", foreign.address});
    EXPECT_TRUE(scanner.commands.empty());  // neither the ip tool nor the interface list was needed
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].ipAddress, ours.address);
    EXPECT_EQ(found[0].port, eip::kExplicitTcpPort);
    EXPECT_EQ(found[0].vendorId, eip::kVeltraVendorId);
    EXPECT_EQ(found[0].productCode, eip::kFourPortProductCode);
    EXPECT_EQ(found[0].revision, "1.1");
    EXPECT_FALSE(found[0].supported);  // below the minimum revision of its product
    EXPECT_EQ(found[1].ipAddress, foreign.address);
    EXPECT_EQ(found[1].vendorId, 77u);
    EXPECT_EQ(found[1].serialNumber, "42");
    EXPECT_FALSE(found[1].supported);
    EXPECT_TRUE(log.contains("Scanning: " + ours.address));
    EXPECT_TRUE(log.contains("Discovered device: Veltra IO-Link Master 4P sim with address " + ours.address +
                             "  with vendorId 1738 rev 1.1"));
    // Each given entry is logged as scanned, even one that can never answer.
    EXPECT_TRUE(log.contains("Scanning: not-an-address"));
}
