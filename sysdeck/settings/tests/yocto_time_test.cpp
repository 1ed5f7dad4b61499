/*
 * Checks the clock, time zone and NTP settings of SettingsServiceYocto on a temporary root tree.
 * Each setting lives in more than one place: the time in the system and hardware clocks, the zone
 * in /etc/timezone and a symbolic link, NTP in ntp.conf, a marker file and the ntpd service. The
 * tests pin the order in which these are changed, and that a failing step leaves the others
 * telling the same story.
 */
#include "sysdeck/settings/SettingsServiceYocto.h"
#include "common/testing/LogCapture.h"
#include "common/testing/MountNamespace.h"
#include "common/testing/FakeCommands.h"
#include "sysdeck/tests/support/RefusedZones.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace veltra::qevo {
namespace {

using Argv = std::vector<std::string>;

// A Yocto root tree; date, hwclock and systemctl are fakes, so this
// machine's clock and services are never touched.
class YoctoTime : public ::testing::Test {
protected:
    YoctoTime() : fakes(tree.path("/fakebin")) {
        fakes.add("date");
        fakes.add("hwclock");
        fakes.add("systemctl");
        fakes.usePath();
        // The zone files hold only the four letters that begin a compiled zone file; the tests
        // need no real zone data.
        tree.write("/usr/share/zoneinfo/Europe/Berlin", "TZif");
        tree.write("/usr/share/zoneinfo/UTC", "TZif");
        tree.makeDirectory("/data/etc/time");
        tree.makeDirectory("/var/lib/ntpd");
        tree.makeDirectory("/etc");
    }
    // Reads the link without following it. Its target is an absolute path as the device sees it,
    // without the prefix of the temporary tree, so following it would lead to the zone files of
    // the machine running the test.
    std::string linkTarget() const { return std::filesystem::read_symlink(tree.path("/data/etc/time/localtime")); }

    sysdecktest::TempTree tree;
    veltra::testing::FakeCommands fakes;
    SettingsServiceYocto yocto;
};

TEST_F(YoctoTime, SystemTimeIsSetToTheWholeSecondOnBothClocks) {
    EXPECT_TRUE(std::regex_match(yocto.getSystemTime(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    // The fraction is cut off, not rounded: 30.987 seconds become 30.
    ASSERT_TRUE(yocto.setSystemTime("2024-10-17T08:15:30.987Z"));
    EXPECT_EQ(fakes.calls("date"), (std::vector<Argv>{{"-u", "-s", "2024-10-17 08:15:30"}}));
    // The order matters: hwclock -w copies the system clock to the hardware clock, so date has to
    // set the system clock first. Both work in UTC through -u.
    EXPECT_EQ(fakes.calls("sudo"), (std::vector<Argv>{{"-n", "date", "-u", "-s", "2024-10-17 08:15:30"},
                                                      {"-n", "/sbin/hwclock", "-u", "-w"}}));
    EXPECT_EQ(fakes.calls("hwclock"), (std::vector<Argv>{{"-u", "-w"}}));
    // The earliest time accepted; one second before it is refused in the next test.
    ASSERT_TRUE(yocto.setSystemTime("2000-01-01T00:00:00Z"));
}

TEST_F(YoctoTime, RefusedTimesRunNoCommand) {
    for (const std::string text : {"1999-12-31T23:59:59Z", "yesterday", "'; reboot; '", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(yocto.setSystemTime(text));
    }
    EXPECT_TRUE(fakes.calls("sudo").empty());
    // Here date has already run when hwclock fails. The call still answers false, as the hardware
    // clock was not set.
    fakes.add("hwclock", "", 1, "no rtc");
    veltra::testing::LogCapture log;
    EXPECT_FALSE(yocto.setSystemTime("2024-10-17T08:15:30Z"));
    EXPECT_TRUE(log.contains("sudo -n /sbin/hwclock -u -w failed with error: no rtc"));
}

TEST_F(YoctoTime, ZoneLinkIsReadAndReplaced) {
    EXPECT_EQ(yocto.getTimezone(), "");
    ASSERT_TRUE(yocto.setTimezone("Europe/Berlin"));
    EXPECT_EQ(linkTarget(), "/usr/share/zoneinfo/Europe/Berlin");
    EXPECT_EQ(tree.read("/etc/timezone"), "Europe/Berlin\n");
    EXPECT_EQ(yocto.getTimezone(), "Europe/Berlin");
    ASSERT_TRUE(yocto.setTimezone("UTC"));
    EXPECT_EQ(yocto.getTimezone(), "UTC");
    // A leftover localtime.new would mean that the link was not fully replaced.
    EXPECT_FALSE(tree.exists("/data/etc/time/localtime.new"));

    std::filesystem::remove(tree.path("/data/etc/time/localtime"));
    // A link that leads outside the zone directory gives no zone name. The answer is empty, as for
    // a missing link, but it is logged.
    std::filesystem::create_symlink("/etc/localtime-other", tree.path("/data/etc/time/localtime"));
    veltra::testing::LogCapture log;
    EXPECT_EQ(yocto.getTimezone(), "");
    EXPECT_TRUE(log.contains("Unexpected TZ path! Was expecting /usr/share/zoneinfo/"));
}

TEST_F(YoctoTime, UnacceptableZoneNamesLeaveTheLinkAlone) {
    ASSERT_TRUE(yocto.setTimezone("UTC"));
    // These two files exist so that the names leading to them are refused for what they are, and
    // not merely because nothing is found.
    tree.write("/etc/passwd", "root");
    tree.write("/usr/share/zoneinfo/zone.tab", "DE\t+5230+01322\tEurope/Berlin\n");
    // Europe is a directory and Mars/Olympus does not exist. Names such as Europe/../UTC or
    // Europe//Berlin would reach a real zone file and are refused all the same, so a zone has just
    // one accepted spelling.
    for (const std::string zone : {"", "Europe", "Mars/Olympus", "../../../etc/passwd", "Europe/../UTC", "/",
                                   "./Europe/Berlin", "Europe//Berlin", "/Europe/Berlin", "Europe/Berlin/",
                                   "Europe/./Berlin", "zone.tab"}) {
        SCOPED_TRACE(zone);
        EXPECT_FALSE(yocto.setTimezone(zone));
        EXPECT_EQ(linkTarget(), "/usr/share/zoneinfo/UTC");
        EXPECT_EQ(tree.read("/etc/timezone"), "UTC\n");
    }
    for (const std::string& zone : sysdecktest::plantRefusedZones(tree)) {
        SCOPED_TRACE(::testing::PrintToString(zone));
        // isSettableTimezone and setTimezone have to agree, so that a caller can ask before it
        // sets.
        EXPECT_FALSE(yocto.isSettableTimezone(zone));
        EXPECT_FALSE(yocto.setTimezone(zone));
        EXPECT_EQ(linkTarget(), "/usr/share/zoneinfo/UTC");
        EXPECT_EQ(tree.read("/etc/timezone"), "UTC\n");
    }
    // Shows that the loop above did not pass just because everything beside those names is
    // refused. The fixture does not plant Etc/UTC itself.
    EXPECT_TRUE(yocto.setTimezone("Etc/UTC")) << "a zone beside the refused ones";
}

// /etc/timezone has to be written before the link is changed. In the other order a failed write
// would leave the link on Europe/Berlin and the file on UTC.
TEST_F(YoctoTime, AFailedWriteOfTheZoneFileIsAFailureAndTheLinkStays) {
    ASSERT_TRUE(yocto.setTimezone("UTC"));
    for (const auto& c : sysdecktest::unwritableZoneFiles()) {
        SCOPED_TRACE(c.what);
        c.plant(tree);
        veltra::testing::LogCapture log;
        EXPECT_FALSE(yocto.setTimezone("Europe/Berlin"));
        EXPECT_TRUE(log.contains("Could not write to /etc/timezone"));
        EXPECT_EQ(linkTarget(), "/usr/share/zoneinfo/UTC") << "the link names the zone the file names";
        EXPECT_FALSE(tree.exists("/data/etc/time/localtime.new"));
    }

    // A plain file in a read-only /etc.
    std::filesystem::remove(tree.path("/etc/timezone"));
    tree.write("/etc/timezone", "UTC\n");
    // Starts as true, and also becomes true when the read-only mount fails, so EXPECT_FALSE passes
    // only if setTimezone really ran and refused.
    bool set = true;
    veltra::testing::LogCapture log;
    const std::string refused = veltra::testing::inMountNamespace([&] {
        set = !veltra::testing::bindReadOnly(tree.path("/etc")) || yocto.setTimezone("Europe/Berlin");
    });
    // A non-empty answer means that no mount namespace could be had here; the test is then
    // skipped, not failed.
    if (!refused.empty()) {
        GTEST_SKIP() << refused;
    }
    EXPECT_FALSE(set);
    EXPECT_TRUE(log.contains("Could not write to /etc/timezone"));
    EXPECT_EQ(linkTarget(), "/usr/share/zoneinfo/UTC");
    EXPECT_EQ(tree.read("/etc/timezone"), "UTC\n");
}

TEST_F(YoctoTime, NtpConfIsWrittenByteForByteAndReadsBackAsTheList) {
    // The second argument says whether ntpd is told of the new list. With false only the file is
    // written, and no systemctl call follows.
    ASSERT_TRUE(yocto.setNtpServers({"0.pool.ntp.org", "ntp.example"}, false));
    EXPECT_EQ(tree.read("/etc/ntp.conf"),
              "# This is the most basic ntp configuration file\n"
              "# The driftfile must remain in a place specific to this\n"
              "# machine - it records the machine specific clock error\n"
              "driftfile /var/lib/ntp/drift\n"
              "# This should be a server that is close (in IP terms)\n"
              "# to the machine.  Add other servers as required.\n"
              "# Unless you un-comment the line below ntpd will sync\n"
              "# only against the local system clock.\n"
              "#\n"
              "server 0.pool.ntp.org\n"
              "server ntp.example\n"
              "#\n"
              "# Using local hardware clock as fallback\n"
              "# Disable this when using ntpd -q -g -x as ntpdate or it will sync to itself\n"
              "server 127.127.1.0\n"
              "fudge 127.127.1.0 stratum 14\n"
              "# Defining a default security setting\n"
              "restrict default");
    EXPECT_EQ(yocto.getNtpServers(), (std::vector<std::string>{"0.pool.ntp.org", "ntp.example"}));
    EXPECT_TRUE(fakes.calls("systemctl").empty());
    ASSERT_TRUE(yocto.setNtpServers({"ntp.example"}, true));
    EXPECT_EQ(fakes.calls("sudo"), (std::vector<Argv>{{"-n", "systemctl", "reload-or-restart", "ntpd"}}));

    const std::string before = tree.read("/etc/ntp.conf");
    // One bad name refuses the whole list, even next to the valid ok.example, and so does an empty
    // list. The last name would otherwise add a server line of its own.
    for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
             {}, {"a b"}, {"ntp_1"}, {"ok.example", "x\nserver evil"}}) {
        EXPECT_FALSE(yocto.setNtpServers(refused, true));
        EXPECT_EQ(tree.read("/etc/ntp.conf"), before);
    }

    // Options after the name and blanks before the keyword are skipped over. The commented server,
    // the fudge line, the local clock and the pool line are not listed.
    tree.write("/etc/ntp.conf",
               "server a iburst\n  server b\n#server c\nfudge 127.127.1.0 stratum 10\nserver 127.127.1.0\npool p\n");
    EXPECT_EQ(yocto.getNtpServers(), (std::vector<std::string>{"a", "b"}));
}

// The marker has to go before ntpd is started. Starting first and failing on the marker afterwards
// would leave a running ntpd that isNtpEnabled reports as off.
TEST_F(YoctoTime, NtpdIsNotStartedWhileTheOffMarkerStays) {
    // A marker that cannot be removed: a directory with something in it.
    tree.write("/var/lib/ntpd/disable-ntpd/keep", "");
    veltra::testing::LogCapture log;
    EXPECT_FALSE(yocto.setNtpEnabled(true));
    EXPECT_TRUE(fakes.calls("systemctl").empty()) << "ntpd must not run while NTP reads as off";
    EXPECT_FALSE(yocto.isNtpEnabled());
    EXPECT_TRUE(log.contains("Could not enable and start ntpd! Error:"));
}

TEST_F(YoctoTime, NtpIsSwitchedWithTheMarkerAndTheService) {
    // Without the marker NTP counts as enabled, so a fresh tree starts out that way.
    EXPECT_TRUE(yocto.isNtpEnabled());
    ASSERT_TRUE(yocto.setNtpEnabled(false));
    EXPECT_TRUE(tree.exists("/var/lib/ntpd/disable-ntpd"));
    EXPECT_FALSE(yocto.isNtpEnabled());
    ASSERT_TRUE(yocto.setNtpEnabled(true));
    EXPECT_FALSE(tree.exists("/var/lib/ntpd/disable-ntpd"));
    EXPECT_TRUE(yocto.isNtpEnabled());
    EXPECT_TRUE(yocto.isNtpSynchronized());
    // The first two calls come from setNtpEnabled, the last from isNtpSynchronized, which takes a
    // running ntpd as synchronized. isNtpEnabled looks only at the marker and runs nothing.
    EXPECT_EQ(fakes.calls("systemctl"), (std::vector<Argv>{{"stop", "ntpd"}, {"start", "ntpd"},
                                                           {"is-active", "--quiet", "ntpd"}}));
    // Exit status 3 is what systemctl is-active gives for a service that is not running. The same
    // fake then also makes the stop below fail.
    fakes.add("systemctl", "", 3);
    EXPECT_FALSE(yocto.isNtpSynchronized());
    EXPECT_FALSE(yocto.setNtpEnabled(false));
    // The mirror of enabling: ntpd is stopped first and the marker is written only after that has
    // worked.
    EXPECT_FALSE(tree.exists("/var/lib/ntpd/disable-ntpd")) << "a failed stop must not mark NTP off";
}

}  // namespace
}  // namespace veltra::qevo
