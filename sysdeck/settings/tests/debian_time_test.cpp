/*
 * Drives the Debian settings service against a temporary root tree and fake commands, then
 * compares the recorded argument lists, the files in the tree and the captured log text. The
 * fixture adds working fakes; a test that needs a failure adds the same name again with a nonzero
 * exit code before its next call. Calls recorded under "sudo" show which operations ask for
 * privilege, while calls under a command's own name also include those that came through sudo.
 * Recorded calls accumulate within a test, so expected lists and counts cover the earlier steps
 * too.
 */
#include "sysdeck/settings/SettingsServiceDebian.h"
#include "sysdeck/settings/IniFile.h"
#include "common/testing/LogCapture.h"
#include "common/testing/FakeCommands.h"
#include "sysdeck/tests/support/RefusedZones.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace veltra::qevo {
namespace {

using Argv = std::vector<std::string>;
using Servers = std::vector<std::string>;

const std::string kConf = "/etc/systemd/timesyncd.conf";

// What Debian ships: every setting commented out.
const std::string kDistributionConf =
    "#  This file is part of systemd.\n"
    "#\n"
    "[Time]\n"
    "#NTP=\n"
    "#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n"
    "#RootDistanceMaxSec=5\n";

// NTP and NTPSynchronized differ on purpose of the checks: a getter that read the other's line
// would return the wrong value.
const std::string kShow =
    "Timezone=Europe/Berlin\nLocalRTC=no\nCanNTP=yes\nNTP=yes\nNTPSynchronized=no\n"
    "TimeUSec=Wed 2024-10-16 10:15:30 CEST\n";

// A Debian root tree; timedatectl and systemctl are fakes, so this machine's
// clock, zone and services are never touched.
class DebianTime : public ::testing::Test {
protected:
    // Members are initialised in declaration order before this body runs: tree first, because
    // fakes gets a directory inside it, and debian last. The service is therefore constructed
    // before any fake or zone file exists and has to look them up at call time.
    DebianTime() : fakes(tree.path("/fakebin")) {
        fakes.add("timedatectl", kShow);
        fakes.add("systemctl");
        fakes.usePath();
        tree.write("/usr/share/zoneinfo/Europe/Berlin", "TZif");
        // This file makes "Etc/../Etc/UTC" lead to something that exists, so that name can only be
        // refused for its form.
        tree.write("/usr/share/zoneinfo/Etc/UTC", "TZif");
        // Only the directory is made. Each NTP test writes its own timesyncd.conf, or leaves it
        // out to start without one.
        tree.makeDirectory("/etc/systemd");
    }
    // Each entry holds the arguments alone, without the command's name and without what sudo was
    // given before it.
    std::vector<Argv> timedatectlCalls() const { return fakes.calls("timedatectl"); }

    sysdecktest::TempTree tree;
    veltra::testing::FakeCommands fakes;
    SettingsServiceDebian debian;
};

// Accepted times are converted to UTC and always passed with three decimals. In the second call
// 10:15:30+02:00 becomes 08:15:30, the absent fraction becomes .000 and the trailing words are
// ignored. The third call is the earliest time these tests accept; one second less is refused in
// the next test.
TEST_F(DebianTime, SystemTimeIsSetInUtcThroughTimedatectl) {
    EXPECT_TRUE(std::regex_match(debian.getSystemTime(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    ASSERT_TRUE(debian.setSystemTime("2024-10-16T08:15:30.250Z"));
    ASSERT_TRUE(debian.setSystemTime("2024-10-16T10:15:30+02:00 and words"));
    ASSERT_TRUE(debian.setSystemTime("2000-01-01T00:00:00Z"));
    // The time text names no zone, so TZ=UTC must go along with it. It stands behind sudo's -n so
    // that it applies to timedatectl, and -n keeps sudo from waiting for a password.
    EXPECT_EQ(fakes.calls("sudo"),
              (std::vector<Argv>{
                  {"-n", "TZ=UTC", "timedatectl", "--no-pager", "--no-ask-password", "set-time", "2024-10-16 08:15:30.250"},
                  {"-n", "TZ=UTC", "timedatectl", "--no-pager", "--no-ask-password", "set-time", "2024-10-16 08:15:30.000"},
                  {"-n", "TZ=UTC", "timedatectl", "--no-pager", "--no-ask-password", "set-time", "2000-01-01 00:00:00.000"}}));
    EXPECT_EQ(timedatectlCalls().size(), 3u);
}

TEST_F(DebianTime, RefusedTimesRunNothingAndAFailedSetTimeIsReported) {
    // The inputs are a time just before 2000, a word, a day that even a leap year lacks, shell
    // syntax and nothing at all.
    for (const std::string text : {"1999-12-31T23:59:59Z", "yesterday", "2024-02-30T00:00:00Z", "'; touch M; '", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(debian.setSystemTime(text));
    }
    EXPECT_TRUE(fakes.calls("sudo").empty());
    // The path is relative because a touch run by the shell would create M in the working
    // directory, not in the tree.
    EXPECT_FALSE(std::filesystem::exists("M")) << "an injected command ran";

    fakes.add("timedatectl", "", 1, "Failed to set time: Automatic time synchronization is enabled");
    veltra::testing::LogCapture log;
    EXPECT_FALSE(debian.setSystemTime("2024-10-16T08:15:30Z"));
    EXPECT_TRUE(log.contains("set-time '2024-10-16 08:15:30.000' failed with error: Failed to set time"));
}

TEST_F(DebianTime, PropertiesAreReadFromTimedatectlShowWithoutPrivilege) {
    struct Case {
        const char* what;
        std::string output;
        int exitCode;
        std::string zone;
        bool enabled;
        bool synchronized;
        // These texts must appear in the log; further messages do not fail the case.
        std::vector<std::string> logged;
    };
    // Values are compared as whole strings, so "yes " and "Yes" both count as no. A zone is
    // reported as read, without checking that it is installed: A/B has no file in the tree. In the
    // last case the output is complete, yet the exit code 1 makes every getter discard it.
    const std::vector<Case> cases = {
        {"the usual list", kShow, 0, "Europe/Berlin", true, false, {}},
        {"synchronized, client off", "NTP=no\nNTPSynchronized=yes\nTimezone=Etc/UTC\n", 0, "Etc/UTC", false, true, {}},
        {"only exactly yes counts", "Timezone=UTC\nNTP=yes \nNTPSynchronized=Yes\n", 0, "UTC", false, false, {}},
        {"the first line with the prefix wins", "Timezone=A/B\nTimezone=C/D\nNTP=yes\nNTP=no\n", 0, "A/B", true, false,
         {"Could not determine whether NTP client is synchronized!"}},
        {"no properties", "LocalRTC=no\n", 0, "", false, false,
         {"Could not determine timezone!", "Could not determine whether NTP client is enabled!",
          "Could not determine whether NTP client is synchronized!"}},
        {"the command fails", kShow, 1, "", false, false, {"'timedatectl show' failed with error: no bus"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakes.add("timedatectl", c.output, c.exitCode, "no bus");
        veltra::testing::LogCapture log;
        EXPECT_EQ(debian.getTimezone(), c.zone);
        EXPECT_EQ(debian.isNtpEnabled(), c.enabled);
        EXPECT_EQ(debian.isNtpSynchronized(), c.synchronized);
        for (const std::string& text : c.logged) {
            EXPECT_TRUE(log.contains(text)) << text;
        }
    }
    // Holds for every call of all the cases, so no getter may add an argument of its own.
    for (const Argv& call : timedatectlCalls()) {
        EXPECT_EQ(call, (Argv{"--no-pager", "--no-ask-password", "show"}));
    }
    EXPECT_TRUE(fakes.calls("sudo").empty());
}

TEST_F(DebianTime, ZoneReachesTimedatectlAsOneLiteralArgument) {
    ASSERT_TRUE(debian.setTimezone("Europe/Berlin"));
    // An installed zone file with a name the shell would love to interpret.
    const std::string odd = "Odd/\"$(touch M)`touch M`\\$HOME";
    // Planting the file gets this name past the check for installed zones, so the quoting alone
    // decides whether the shell interprets it.
    tree.write("/usr/share/zoneinfo/" + odd, "TZif");
    ASSERT_TRUE(debian.setTimezone(odd));
    EXPECT_FALSE(std::filesystem::exists("M")) << "an injected command ran";
    EXPECT_EQ(timedatectlCalls(), (std::vector<Argv>{{"--no-pager", "--no-ask-password", "set-timezone", "Europe/Berlin"},
                                                     {"--no-pager", "--no-ask-password", "set-timezone", odd}}));
    // Index 0 is "-n"; finding the command right behind it shows that no TZ assignment is passed
    // here, unlike for set-time.
    EXPECT_EQ(fakes.calls("sudo").front().at(1), "timedatectl");

    fakes.add("timedatectl", "", 1, "Invalid or not installed time zone");
    veltra::testing::LogCapture log;
    EXPECT_FALSE(debian.setTimezone("Europe/Berlin"));
    EXPECT_TRUE(log.contains("set-timezone \"Europe/Berlin\"' failed with error: Invalid or not installed time zone"));
}

TEST_F(DebianTime, ZonesThatAreNotInstalledRunNothing) {
    // Three steps up from /usr/share/zoneinfo is the root, so "../../../etc/passwd" names this
    // existing file. Existence alone must not make a zone acceptable.
    tree.write("/etc/passwd", "root");
    // "Europe" exists as well, but as a directory.
    for (const std::string zone : {"", "Mars/Olympus", "Europe", "../../../etc/passwd", "Etc/../Etc/UTC",
                                   "Europe/Berlin\"; touch M; \"", "$(touch M)"}) {
        SCOPED_TRACE(zone);
        EXPECT_FALSE(debian.setTimezone(zone));
    }
    for (const std::string& zone : sysdecktest::plantRefusedZones(tree)) {
        SCOPED_TRACE(::testing::PrintToString(zone));
        // The query and the setter must agree, or a caller could be offered a zone that is then
        // refused.
        EXPECT_FALSE(debian.isSettableTimezone(zone));
        EXPECT_FALSE(debian.setTimezone(zone));
    }
    EXPECT_TRUE(fakes.calls("sudo").empty());
    EXPECT_FALSE(std::filesystem::exists("M")) << "an injected command ran";
}

TEST_F(DebianTime, NtpIsSwitchedThroughTimedatectl) {
    ASSERT_TRUE(debian.setNtpEnabled(true));
    ASSERT_TRUE(debian.setNtpEnabled(false));
    EXPECT_EQ(fakes.calls("sudo"),
              (std::vector<Argv>{{"-n", "timedatectl", "--no-pager", "--no-ask-password", "set-ntp", "true"},
                                 {"-n", "timedatectl", "--no-pager", "--no-ask-password", "set-ntp", "false"}}));
    fakes.add("timedatectl", "", 1, "access denied");
    veltra::testing::LogCapture log;
    EXPECT_FALSE(debian.setNtpEnabled(true));
    EXPECT_TRUE(log.contains("set-ntp true' failed with error: access denied"));
}

TEST_F(DebianTime, NtpServersAreReadFromTheTimesyncdFile) {
    struct Case {
        const char* what;
        // nullopt means no file at all, while an empty string means a file without content.
        std::optional<std::string> file;
        Servers servers;
        std::string logged;
    };
    const Servers defaults = {"0.debian.pool.ntp.org", "1.debian.pool.ntp.org", "2.debian.pool.ntp.org",
                              "3.debian.pool.ntp.org"};
    // An absent or empty file gives an empty list and a log entry. A file whose NTP key is
    // commented out or empty gives the four defaults instead. FallbackNTP is not added to the
    // servers that NTP names.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {}, "Could not read NTP servers from /etc/systemd/timesyncd.conf"},
        {"empty file", "", {}, "Could not read NTP servers from /etc/systemd/timesyncd.conf"},
        {"distribution file", kDistributionConf, defaults, ""},
        {"empty key", "[Time]\nNTP=\n", defaults, ""},
        {"two servers", "[Time]\nNTP=10.0.0.1 10.0.0.2\nFallbackNTP=x.example\n", {"10.0.0.1", "10.0.0.2"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's file would otherwise still be there for a case without one; removing
        // a file that does not exist is no error.
        std::filesystem::remove(tree.path(kConf));
        if (c.file) {
            tree.write(kConf, *c.file);
        }
        veltra::testing::LogCapture log;
        EXPECT_EQ(debian.getNtpServers(), c.servers);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

TEST_F(DebianTime, ATimesyncdFileThatIsNotIniIsAnErrorNotAnEmptyList) {
    tree.write(kConf, "[Time\nNTP=10.0.0.1\n");
    veltra::testing::LogCapture log;
    // The getter logs and then throws, whereas setNtpServers answers the same kind of file with
    // false.
    EXPECT_THROW(debian.getNtpServers(), IniError);
    EXPECT_TRUE(log.contains("getNtpServers() - Could not parse /etc/systemd/timesyncd.conf"));
}

TEST_F(DebianTime, NtpServersAreWrittenInIniLayoutAndTheServiceRestarted) {
    tree.write(kConf, kDistributionConf);
    ASSERT_TRUE(debian.setNtpServers({"192.168.1.1", "192.168.1.2"}, true));
    // Rewriting keeps only sections and keys, so the commented lines are gone.
    EXPECT_EQ(tree.read(kConf), "[Time]\nNTP=192.168.1.1 192.168.1.2\n");
    EXPECT_EQ(fakes.calls("sudo"), (std::vector<Argv>{{"-n", "systemctl", "restart", "systemd-timesyncd"}}));

    tree.write(kConf, "# mine\n[Time]\nNTP=10.0.0.1 10.0.0.2\nRootDistanceMaxSec=5\nFallbackNTP=a.example\n\n"
                      "[Other]\nKey=1\n");
    // The result is sorted: [Other] comes before [Time], and FallbackNTP before NTP before
    // RootDistanceMaxSec, whatever their order was. Keys other than NTP keep their values.
    ASSERT_TRUE(debian.setNtpServers({"10.0.0.1"}, false));
    EXPECT_EQ(tree.read(kConf), "[Other]\nKey=1\n[Time]\nFallbackNTP=a.example\nNTP=10.0.0.1\nRootDistanceMaxSec=5\n");
    EXPECT_EQ(debian.getNtpServers(), Servers{"10.0.0.1"});
    // The one call is the restart from the first step.
    EXPECT_EQ(fakes.calls("systemctl").size(), 1u) << "no restart without the flag";

    std::filesystem::remove(tree.path(kConf));
    ASSERT_TRUE(debian.setNtpServers({"ntp.example"}, false));
    EXPECT_EQ(tree.read(kConf), "[Time]\nNTP=ntp.example\n");

    fakes.add("systemctl", "", 1, "Unit not found");
    veltra::testing::LogCapture log;
    // The file is written before the restart, so false here does not mean that nothing changed.
    EXPECT_FALSE(debian.setNtpServers({"b.example"}, true));
    EXPECT_EQ(tree.read(kConf), "[Time]\nNTP=b.example\n") << "the file stays written";
    EXPECT_TRUE(log.contains("Could not restart systemd-timesyncd! Error: Unit not found"));
}

TEST_F(DebianTime, RefusedServerListsAndBrokenFilesLeaveTheFileAlone) {
    const std::string before = "[Time]\nNTP=keep.example\n";
    tree.write(kConf, before);
    // One bad name refuses the whole list, as with "ok.example" here. Names are joined with blanks
    // into one line, so "a b" would turn into two servers and a line break would begin another
    // key.
    for (const Servers& refused : std::vector<Servers>{
             {}, {"a b"}, {"ntp_1"}, {"-lead.example"}, {"ok.example", "x\nFallbackNTP=evil"}, {"a.example:123"}}) {
        EXPECT_FALSE(debian.setNtpServers(refused, true));
        EXPECT_EQ(tree.read(kConf), before);
    }
    const std::string broken = "[Time\nNTP=keep.example\n";
    tree.write(kConf, broken);
    veltra::testing::LogCapture log;
    EXPECT_FALSE(debian.setNtpServers({"new.example"}, true));
    EXPECT_EQ(tree.read(kConf), broken);
    EXPECT_TRUE(log.contains("setNtpServers() - Could not open/parse /etc/systemd/timesyncd.conf Exception:"));
    // Every call above asked for a restart, and none may run when the file was not written.
    EXPECT_TRUE(fakes.calls("sudo").empty());
}

}  // namespace
}  // namespace veltra::qevo
