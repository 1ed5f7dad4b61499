/*
 * Pins the text format of IniFile in both directions. Text goes through parse into sections and
 * keys that are queried with get, getBool and hasKey, and edits come out again through toString.
 * Comments, blank lines and the original order do not survive that trip, but text written by
 * toString parses back to the same text. Malformed input throws IniError.
 */
#include "sysdeck/settings/IniFile.h"

#include <gtest/gtest.h>

namespace veltra::qevo {
namespace {

TEST(IniFile, ReadsSectionsKeysAndComments) {
    // The text gathers the untidy forms that must be accepted: spaces around the equals sign, a
    // CRLF line end, a comment behind a value and an indented section header.
    const IniFile ini = IniFile::parse("# written by hand\n"
                                       "[Match]\n"
                                       "Name = br0\n"
                                       "\n"
                                       "[Network]\r\n"
                                       "DHCP=ipv4   # the client\n"
                                       "DNS=1.1.1.1 8.8.8.8\n"
                                       "DNS=9.9.9.9\n"
                                       "Gateway=\n"
                                       "  [DHCP]  \n"
                                       "UseDNS=No\n");
    EXPECT_EQ(ini.get("Match", "Name"), "br0");
    EXPECT_EQ(ini.get("Network", "DHCP"), "ipv4");
    EXPECT_EQ(ini.get("Network", "DNS"), "9.9.9.9");  // the last line wins
    EXPECT_EQ(ini.get("Network", "Gateway"), "");
    // get returns empty text for an empty value and for a missing key alike; hasKey is what
    // separates them.
    EXPECT_TRUE(ini.hasKey("Network", "Gateway"));
    EXPECT_EQ(ini.get("Network", "Address"), "");
    EXPECT_FALSE(ini.hasKey("Network", "Address"));
    EXPECT_EQ(ini.get("Address", "Address"), "");
    EXPECT_EQ(ini.getBool("DHCP", "UseDNS"), false);
    EXPECT_TRUE(ini.hasSection("DHCP"));
}

TEST(IniFile, BooleansTheIniWay) {
    const IniFile ini =
        IniFile::parse("[S]\na=true\nb=YES\nc=On\nd=1\ne=false\nf=no\ng=OFF\nh=0\ni=ipv4\nj=\nk=2\n");
    for (const char* key : {"a", "b", "c", "d"}) EXPECT_EQ(ini.getBool("S", key), true) << key;
    for (const char* key : {"e", "f", "g", "h"}) EXPECT_EQ(ini.getBool("S", key), false) << key;
    // Anything but the eight known words gives no value, not false, so a caller can tell "ipv4" or
    // a missing key from a real "no".
    for (const char* key : {"i", "j", "k", "missing"}) EXPECT_EQ(ini.getBool("S", key), std::nullopt) << key;
}

TEST(IniFile, RefusesMalformedText) {
    // In turn: an unclosed header, an empty section name, text behind a header, a key before any
    // section, and a line without an equals sign.
    for (const char* text : {"[Match\nName=a\n", "[]\nName=a\n", "[Match] x\nName=a\n", "Name=a\n[Match]\n",
                             "[Match]\nName\n"}) {
        EXPECT_THROW(IniFile::parse(text), IniError) << text;
    }
    EXPECT_NO_THROW(IniFile::parse(""));
    EXPECT_NO_THROW(IniFile::parse("# only a comment\n\n"));
}

TEST(IniFile, WritesSortedWithoutCommentsOrBlankLines) {
    IniFile ini = IniFile::parse("[Network]\n# keep me?\nDNS=1.1.1.1\nAddress=10.0.0.1/24\n\n[Match]\nName=eth1\n");
    // Setting a key creates its section when there is none.
    ini.set("DHCP", "UseDNS", "yes");
    // An empty value is kept and written as "Gateway="; only removeKey drops a key.
    ini.set("Network", "Gateway", "");
    ini.removeKey("Network", "DNS");
    EXPECT_EQ(ini.toString(), "[DHCP]\nUseDNS=yes\n[Match]\nName=eth1\n[Network]\nAddress=10.0.0.1/24\nGateway=\n");
    ini.removeSection("DHCP");
    const IniFile again = IniFile::parse(ini.toString());
    EXPECT_EQ(again.toString(), ini.toString());
    EXPECT_FALSE(again.hasSection("DHCP"));
    EXPECT_EQ(IniFile().toString(), "");
}

}  // namespace
}  // namespace veltra::qevo
