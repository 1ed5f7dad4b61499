/*
 * Covers the small text helpers of the settings back-ends and the netmask check on an interface
 * record. The helpers split, join and quote strings, parse key-value output, and turn enumeration
 * values into names. What the cases mostly pin is the edges: empty pieces, repeated keys, values
 * outside an enumeration and characters special to a shell.
 */
#include "sysdeck/settings/BackendSupport.h"
#include "sysdeck/settings/ISettingsService.h"
#include "sysdeck/settings/ServiceUtilities.h"

#include <gtest/gtest.h>

namespace veltra::qevo {
namespace {

TEST(Strings, JoinAndSplit) {
    EXPECT_EQ(joinStrings({}, ","), "");
    EXPECT_EQ(joinStrings({"a"}, ", "), "a");
    EXPECT_EQ(joinStrings({"a", "", "b"}, " "), "a  b");
    using List = std::vector<std::string>;
    // Empty text gives no pieces at all. A trailing separator adds none either, while leading and
    // doubled ones yield empty pieces, so joining {"a", ""} with a comma and splitting again
    // returns only "a".
    EXPECT_EQ(splitString("", ' '), List{});
    EXPECT_EQ(splitString("a b", ' '), (List{"a", "b"}));
    EXPECT_EQ(splitString("a  b", ' '), (List{"a", "", "b"}));
    EXPECT_EQ(splitString("a,b,", ','), (List{"a", "b"}));
    EXPECT_EQ(splitString(",a", ','), (List{"", "a"}));
}

TEST(Strings, ParseKeyValueLinesLastKeyWins) {
    const auto entries =
        parseKeyValueLines("IP4.DNS[1]: 8.8.8.8\nIP4.DNS[1]:1.1.1.1\nnoseparator\n: x\n", ':', '\n', true);
    // Four lines leave one entry: the second replaces the first, and the lines without a separator
    // or without a key are dropped.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.at("IP4.DNS[1]"), "1.1.1.1");
    const auto untrimmed = parseKeyValueLines(" k : v \nk2:\n", ':', '\n', false);
    EXPECT_EQ(untrimmed.at(" k "), " v ");
    EXPECT_EQ(untrimmed.at("k2"), "");
    // Only the first separator splits a line, so later colons stay in the value.
    const auto url = parseKeyValueLines("URL:http://x:80\n", ':', '\n', true);
    EXPECT_EQ(url.at("URL"), "http://x:80");
}

TEST(Strings, EnumerationNamesAndWords) {
    EXPECT_EQ(netConfModeName(DHCPCLIENT), "DHCPCLIENT");
    EXPECT_EQ(netConfModeWord(DHCPCLIENT), "DHCP");
    EXPECT_EQ(netConfModeWord(DHCPSERVER), "DHCPSERVER");
    // Values outside the enumeration, negative ones included, give an empty name.
    EXPECT_EQ(netConfModeName(7), "");
    EXPECT_EQ(netConfModeWord(7), "");
    EXPECT_EQ(netConfModeName(-1), "");
    EXPECT_EQ(dnsModeName(CUSTOM), "CUSTOM");
    EXPECT_EQ(dnsModeWord(CUSTOM), "MANUAL");
    EXPECT_EQ(dnsModeWord(AUTOMATIC), "AUTOMATIC");
    EXPECT_EQ(dnsModeWord(3), "");
}

TEST(Strings, DoubleQuoteAndShellQuoting) {
    // Each of the four special characters gains one backslash, and the added backslashes are not
    // escaped again.
    EXPECT_EQ(escapeForDoubleQuotes(R"(Europe/"$(x)`\)"), R"(Europe/\"\$(x)\`\\)");
    EXPECT_EQ(quoteForShell("it's"), R"('it'\''s')");
}

// One check, two rules: the Yocto back-end refuses the /32 netmask in every
// mode, the Debian one only where the record sets an address.
TEST(RecordChecks, TheHostNetmaskIsRefusedAsTheBackEndsRuleSays) {
    const struct {
        NetConfMode mode;
        bool everyMode;
        bool whereAnAddressIsSet;
    } cases[] = {
        {MANUAL, false, false},
        {DHCPSERVER, false, false},
        {DHCPCLIENT, false, true},
        {UNKNOWN, false, true},
    };
    for (const auto& c : cases) {
        NetInterfaceConfig config;
        config.ipConf = c.mode;
        config.netmask = "255.255.255.255";
        EXPECT_EQ(acceptsNetmask(config, HostNetmaskRule::RefusedInEveryMode), c.everyMode) << c.mode;
        EXPECT_EQ(acceptsNetmask(config, HostNetmaskRule::RefusedWhereAnAddressIsSet), c.whereAnAddressIsSet)
            << c.mode;
        // The same record with an ordinary netmask passes under both rules, which shows that the
        // netmask and not the mode caused the refusals above.
        config.netmask = "255.255.255.0";
        EXPECT_TRUE(acceptsNetmask(config, HostNetmaskRule::RefusedInEveryMode)) << c.mode;
        EXPECT_TRUE(acceptsNetmask(config, HostNetmaskRule::RefusedWhereAnAddressIsSet)) << c.mode;
    }
}

}  // namespace
}  // namespace veltra::qevo
