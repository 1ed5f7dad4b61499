#include "linkvane/core/config/DeviceAlias.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

using namespace veltra::qevo;

namespace {

TEST(DeviceAlias, ParsesOnlyPortsThatCanExist) {
    const struct {
        const char* alias;
        bool ok;
        std::uint32_t master;
        std::uint32_t port;
    } cases[] = {
        {"master1port2", true, 1, 2},
        {"master1port0", false, 1, 0},  // the on-board master counts ports from 1
        {"master2port0", true, 2, 0},   // EtherNet/IP masters count from 0
        {"master0port1", false, 0, 1},
        {"master01port02", true, 1, 2},
        {"master12port7", true, 12, 7},
        {"master2147483647port1", true, 2147483647u, 1},
    };
    for (const auto& c : cases) {
        // 99 is in none of the rows, so the checks below show that a refused alias such as
        // master1port0 still stores its numbers, here 1 and 0.
        std::uint32_t master = 99;
        std::uint32_t port = 99;
        EXPECT_EQ(parseDeviceAlias(c.alias, master, port), c.ok) << c.alias;
        EXPECT_EQ(master, c.master) << c.alias;
        EXPECT_EQ(port, c.port) << c.alias;
    }
}

TEST(DeviceAlias, TextOutsideThePatternLeavesTheNumbersAlone) {
    for (const char* alias : {"xmaster1port2", "master1port2x", "Master1port2", "master1port", "masterport1",
                              "master1 port2", "master-1port2", "master1port2\n", ""}) {
        std::uint32_t master = 99;
        std::uint32_t port = 98;
        EXPECT_FALSE(parseDeviceAlias(alias, master, port)) << alias;
        EXPECT_EQ(master, 99u) << alias;
        EXPECT_EQ(port, 98u) << alias;
    }
}

TEST(DeviceAlias, NumbersBeyondThirtyTwoBitsAreRefusedWithAWarning) {
    // 3000000000 would fit an unsigned 32-bit number, yet it is refused: the limit is 2147483647,
    // which the first test accepts as a master, and 2147483648 is one above it.
    for (const char* alias : {"master3000000000port1", "master2port2147483648", "master99999999999999999999port1"}) {
        veltra::testing::LogCapture log;
        std::uint32_t master = 0;
        std::uint32_t port = 0;
        EXPECT_FALSE(parseDeviceAlias(alias, master, port)) << alias;
        EXPECT_TRUE(log.contains("[warning] DevicesService - out_of_range")) << alias;
    }
}

// What the formatter writes the parser reads back, from numbers or from a master's name.
TEST(DeviceAlias, FormattedAliasesParseBackToTheirNumbers) {
    const std::pair<std::uint32_t, std::uint32_t> ports[] = {{1, 1}, {1, 4}, {2, 0}, {12, 7}, {2147483647u, 3}};
    for (const auto& [master, port] : ports) {
        const std::string alias = formatDeviceAlias(master, port);
        EXPECT_EQ(alias, formatDeviceAlias("master" + std::to_string(master), port));
        std::uint32_t parsedMaster = 0;
        std::uint32_t parsedPort = 0;
        EXPECT_TRUE(parseDeviceAlias(alias, parsedMaster, parsedPort)) << alias;
        EXPECT_EQ(parsedMaster, master) << alias;
        EXPECT_EQ(parsedPort, port) << alias;
    }
    EXPECT_EQ(formatDeviceAlias(1, 2), "master1port2");
}

}  // namespace
