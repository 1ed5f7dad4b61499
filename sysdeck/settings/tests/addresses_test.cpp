/*
 * Pins down how ServiceUtilities converts between prefix lengths, netmasks and CIDR text and which
 * addresses it accepts, including its treatment of odd input. The table tests preset their outputs
 * to "untouched", so they also show which outputs a failing call leaves alone.
 */
#include "sysdeck/settings/ServiceUtilities.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace veltra::qevo {
namespace {

TEST(Addresses, PrefixLengthToMaskAndBack) {
    ServiceUtilities u;
    EXPECT_EQ(u.prefixLengthToMask(0), 0u);
    EXPECT_EQ(u.prefixLengthToMask(1), 0x80000000u);
    EXPECT_EQ(u.prefixLengthToMask(24), 0xFFFFFF00u);
    EXPECT_EQ(u.prefixLengthToMask(32), 0xFFFFFFFFu);
    // A length above 32 is treated as 32.
    EXPECT_EQ(u.prefixLengthToMask(40), 0xFFFFFFFFu);
    EXPECT_EQ(u.maskToPrefixLength(0xFFFFFF00u), 24u);
    // The set bits are counted wherever they stand: 8 + 8 gives 16.
    EXPECT_EQ(u.maskToPrefixLength(0xFF00FF00u), 16u);  // contiguity is not tested here
    EXPECT_EQ(u.maskToPrefixLength(0), 0u);
}

TEST(Addresses, SplitCidr) {
    struct Case {
        std::string cidr;
        bool ok;
        std::string address;
        std::string netmask;
    };
    ServiceUtilities u;
    // The address is stored as soon as there is text before the slash, even if the call then
    // fails; the netmask is stored on success only. The length is read leniently: leading blanks
    // and trailing letters are skipped, while "abc" and a number too large to read count as 0. A
    // missing length or one out of range, such as 33, is refused.
    for (const Case& c : std::vector<Case>{
             {"192.168.1.10/24", true, "192.168.1.10", "255.255.255.0"},
             {"10.0.0.1/33", false, "10.0.0.1", "untouched"},
             {"10.0.0.1/abc", true, "10.0.0.1", "0.0.0.0"},
             {"10.0.0.1", false, "10.0.0.1", "untouched"},
             {"10.0.0.1/", false, "10.0.0.1", "untouched"},
             {"10.0.0.1/ 8", true, "10.0.0.1", "255.0.0.0"},
             {"10.0.0.1/16x", true, "10.0.0.1", "255.255.0.0"},
             {"10.0.0.1/99999999999999999999", true, "10.0.0.1", "0.0.0.0"},
             {"10.0.0.1/32", true, "10.0.0.1", "255.255.255.255"},
             {"", false, "untouched", "untouched"},
         }) {
        std::string address = "untouched";
        std::string netmask = "untouched";
        EXPECT_EQ(u.splitCidr(c.cidr, address, netmask), c.ok) << c.cidr;
        EXPECT_EQ(address, c.address) << c.cidr;
        EXPECT_EQ(netmask, c.netmask) << c.cidr;
    }
}

TEST(Addresses, ToCidrNeedsAContiguousDottedMask) {
    struct Case {
        std::string address;
        std::string netmask;
        bool ok;
        std::string cidr;
    };
    ServiceUtilities u;
    for (const Case& c : std::vector<Case>{
             {"192.168.1.10", "255.255.255.0", true, "192.168.1.10/24"},
             {"192.168.1.10", "255.255.0.255", false, "untouched"},
             {"192.168.1.10", "0.0.0.0", true, "192.168.1.10/0"},
             {"192.168.1.10", "255.255.255.255", true, "192.168.1.10/32"},
             {"192.168.1.10", "24", false, "untouched"},
             {"gateway", "255.255.255.0", false, "untouched"},
             {"", "255.255.255.0", false, "untouched"},
             {"192.168.1.10", "", false, "untouched"},
             {"1.2.3.4;reboot", "255.0.0.0", false, "untouched"},
         }) {
        std::string cidr = "untouched";
        EXPECT_EQ(u.toCidr(c.address, c.netmask, cidr), c.ok) << c.address << " " << c.netmask;
        EXPECT_EQ(cidr, c.cidr);
    }
}

// The high operations go through the interface, so a substitute changes them.
TEST(Addresses, ToCidrAsksTheInterfaceForTheMask) {
    struct OneBitShort : ServiceUtilities {
        std::uint32_t maskToPrefixLength(std::uint32_t) override { return 8; }
    } u;
    std::string cidr;
    EXPECT_FALSE(u.toCidr("10.0.0.1", "255.255.0.0", cidr));
    EXPECT_TRUE(u.toCidr("10.0.0.1", "255.0.0.0", cidr));
    EXPECT_EQ(cidr, "10.0.0.1/8");
}

TEST(Addresses, IsValidIpAddress) {
    ServiceUtilities u;
    EXPECT_TRUE(u.isValidIpAddress(AF_INET, "192.168.10.1"));
    // Leading zeros are refused, as is the trailing blank below, so text that passes is in plain
    // dotted form.
    EXPECT_FALSE(u.isValidIpAddress(AF_INET, "192.168.010.1"));
    EXPECT_FALSE(u.isValidIpAddress(AF_INET, "256.1.1.1"));
    EXPECT_FALSE(u.isValidIpAddress(AF_INET, ""));
    EXPECT_FALSE(u.isValidIpAddress(AF_INET, "1.2.3.4 "));
    EXPECT_TRUE(u.isValidIpAddress(AF_INET6, "fe80::1"));
    // The text has to fit the family asked for; a family other than IPv4 or IPv6 is refused even
    // with a good IPv4 address.
    EXPECT_FALSE(u.isValidIpAddress(AF_INET6, "1.2.3.4"));
    EXPECT_FALSE(u.isValidIpAddress(AF_UNIX, "1.2.3.4"));
}

}  // namespace
}  // namespace veltra::qevo
