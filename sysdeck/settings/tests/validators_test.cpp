/*
 * Checks the validators that decide whether a text may serve as a host, interface, NTP server or
 * component name, plus the helpers that split and quote such texts. Each validator gets a table of
 * its own cases and then the shared kHostile list, with the few entries its pattern permits
 * skipped. The tables also record what is accepted although it looks wrong, because callers have
 * to handle that themselves.
 */
#include "sysdeck/settings/ServiceUtilities.h"

#include <gtest/gtest.h>

#include <string>

namespace veltra::qevo {
namespace {

struct Case {
    std::string text;
    bool valid;
};

// Keeps failure messages readable: kHuge prints as its first 20 characters and "...(200000
// bytes)", while texts of up to 40 bytes print whole.
std::string printable(const std::string& text) {
    return text.size() > 40 ? text.substr(0, 20) + "...(" + std::to_string(text.size()) + " bytes)" : text;
}

// Both strings hold nothing but permitted letters, so only their length can matter. The hostname,
// interface and component checks take the 300 bytes and refuse the 200000.
const std::string kLongLabel(300, 'a');
const std::string kHuge(200000, 'a');

// Texts a request may carry to break out of a command line, a file or a path.
const std::vector<std::string> kHostile = {
    "a b", "a\tb", "'a'", "\"a\"", "a;reboot", "$(reboot)", "`reboot`", "a\nb", "a\n", "\nb", "a|b", "a&b",
    "a>b", "../a", "a/b", "a\\b", "a*", "-", "", " ", "a.", ".a", "a..b", "a_b", "a\xC3\xA4",
};

TEST(Validators, HostnameFollowsTheLabelPattern) {
    ServiceUtilities u;
    // A hyphen may stand inside a label but not at either end of one, which is why "a.-b" fails.
    // Labels may be all digits, so an IPv4 address also passes as a hostname.
    for (const Case& c : std::vector<Case>{{"gateway", true},
                                           {"gw-01.plant.example", true},
                                           {"a", true},
                                           {"1.2.3.4", true},
                                           {"a-", false},
                                           {"-a", false},
                                           {"a.-b", false},
                                           {kLongLabel, true},  // no length limit in the pattern; callers check
                                           {kHuge, false}}) {
        EXPECT_EQ(u.isValidHostname(c.text), c.valid) << printable(c.text);
    }
    for (const auto& text : kHostile) {
        EXPECT_FALSE(u.isValidHostname(text)) << printable(text);
    }
}

TEST(Validators, InterfaceNameIsLettersDigitsAndHyphens) {
    ServiceUtilities u;
    for (const Case& c : std::vector<Case>{{"eth0", true}, {"br0", true}, {"lan-1", true}, {"-", true},
                                           {kLongLabel, true}, {kHuge, false}, {"eth0.1", false}}) {
        EXPECT_EQ(u.isValidInterfaceName(c.text), c.valid) << printable(c.text);
    }
    for (const auto& text : kHostile) {
        // A lone hyphen is valid for this pattern, as the table above states.
        if (text == "-") continue;
        EXPECT_FALSE(u.isValidInterfaceName(text)) << printable(text);
    }
}

TEST(Validators, NtpServerIsADomainNameOrFourDigitGroups) {
    ServiceUtilities u;
    // A dotted name must not end in a number, and digit groups count only in fours:
    // "host.example.1", "1.2.3" and "1.2.3.4.5" match neither form.
    for (const Case& c : std::vector<Case>{{"pool.ntp.org", true},
                                           {"de.pool.ntp.org", true},
                                           {"ntp", true},
                                           {"192.168.10.1", true},
                                           {"999.1.1.1", true},  // groups are not limited to 255
                                           {"ntp_server.org", false},
                                           {"host.example.1", false},
                                           {"a.b", false},
                                           {"1.2.3", false},
                                           {"1.2.3.4.5", false},
                                           {kHuge, false}}) {
        EXPECT_EQ(u.isValidNtpServer(c.text), c.valid) << printable(c.text);
    }
    for (const auto& text : kHostile) {
        EXPECT_FALSE(u.isValidNtpServer(text)) << printable(text);
    }
}

TEST(Validators, ComponentNameAllowsLatin1LettersButNoPathOrShellCharacters) {
    ServiceUtilities u;
    // The empty name is valid here, so a caller that needs a real name must test for that itself.
    // Bytes are judged one at a time as Latin-1, not as UTF-8 characters.
    for (const Case& c : std::vector<Case>{{"", true},
                                           {"busybox", true},
                                           {"libc6-dev_2", true},
                                           {"\xC4rger", true},       // Latin-1 A umlaut
                                           {"\xC3\xA4", false},      // UTF-8 a umlaut: 0xA4 is outside the class
                                           {"a\xD7", false},         // multiplication sign
                                           {"a\xF7", false},         // division sign
                                           {kLongLabel, true},
                                           {kHuge, false}}) {
        EXPECT_EQ(u.isValidComponentName(c.text), c.valid) << printable(c.text);
    }
    for (const auto& text : kHostile) {
        // These three are permitted by the component pattern; the rest of the list must still
        // fail.
        if (text.empty() || text == "-" || text == "a_b") continue;
        EXPECT_FALSE(u.isValidComponentName(text)) << printable(text);
    }
}

TEST(Validators, SplitNameVersionSplitsAtTheLastHyphen) {
    ServiceUtilities u;
    std::string name = "old";
    std::string version = "old";
    // Earlier hyphens stay in the name: "GPL-2.0-only" gives "GPL-2.0" and "only".
    EXPECT_TRUE(u.splitNameVersion("GPL-2.0-only", name, version));
    EXPECT_EQ(name, "GPL-2.0");
    EXPECT_EQ(version, "only");
    // A hyphen alone is enough for success, with both parts empty, so true does not promise a
    // usable name or version.
    EXPECT_TRUE(u.splitNameVersion("-", name, version));
    EXPECT_EQ(name, "");
    EXPECT_EQ(version, "");
    // Without a hyphen the call returns false and must leave both outputs as they were.
    name = version = "kept";
    EXPECT_FALSE(u.splitNameVersion("MIT", name, version));
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(version, "kept");
}

TEST(Validators, QuoteForShellMakesOneInertWord) {
    EXPECT_EQ(quoteForShell("plain"), "'plain'");
    // Inside single quotes a shell expands nothing, so $(x) stays as it is. Only the apostrophe
    // needs work: close the quotes, add an escaped apostrophe, open them again.
    EXPECT_EQ(quoteForShell("it's $(x)"), "'it'\\''s $(x)'");
}

}  // namespace
}  // namespace veltra::qevo
