// The time endpoints over HTTP against the running sysdeck on a Yocto root
// tree; date, hwclock and systemctl are fakes, so no clock of this machine
// is touched.

#include "sysdeck/tests/support/RefusedZones.h"
#include "sysdeck/tests/support/SysdeckProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace {

using Argv = std::vector<std::string>;

const std::string kTime = "/api/veltra/time";
const std::string kConfig = "/api/veltra/time/configuration";
// The existence of this file means that NTP is off: a test creates it to allow setting the time,
// and sysdeck creates it when a configuration disables NTP.
const std::string kMarker = "/var/lib/ntpd/disable-ntpd";

class TimeEndpoints : public sysdecktest::YoctoProgram {
protected:
    TimeEndpoints() {
        tree.write("/usr/share/zoneinfo/Europe/Berlin", "TZif");
        tree.write("/usr/share/zoneinfo/UTC", "TZif");
        tree.makeDirectory("/data/etc/time");
        tree.makeDirectory("/var/lib/ntpd");
        // The target is an operating-system path without the tree's root in front, the same form
        // the tests expect after a change.
        std::filesystem::create_symlink("/usr/share/zoneinfo/UTC", tree.path("/data/etc/time/localtime"));
        tree.write("/etc/ntp.conf", "server a.example iburst\nserver 127.127.1.0\nfudge 127.127.1.0 stratum 14\n");
        fakes.add("date");
        fakes.add("hwclock");
        fakes.add("systemctl");
    }
    sysdecktest::Answer put(const std::string& path, const std::string& body, const std::string& role = "ADMIN") {
        return client->send("PUT", path, body, {{"X-ROLE", role}});
    }
    // Reads the text stored in the link without following it, so the target need not exist at that
    // path on this machine. It throws when the link is missing.
    std::string zone() const { return std::filesystem::read_symlink(tree.path("/data/etc/time/localtime")); }
};

TEST_F(TimeEndpoints, SystemTimeIsReadAndSetOnlyWhileNtpIsOff) {
    const auto now = client->send("GET", kTime);
    EXPECT_EQ(now.status, 200);
    EXPECT_TRUE(std::regex_match(now.body, std::regex(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\})")))
        << now.body;

    // The body is valid here, so the role alone decides.
    expectError(put(kTime, R"({"time":"2024-10-17T08:15:30Z"})", "EXPERT"), 403, 1150);
    expectError(put(kTime, R"({"time":""})"), 400, 1207);
    expectError(put(kTime, R"({})"), 400, 1207);
    expectError(put(kTime, R"({"time":"2024-10-17T08:15:30Z"})"), 423, 1104);  // NTP on
    EXPECT_TRUE(fakes.calls("sudo").empty());

    // Turns NTP off for the running program, so the next refusals come from the time value itself
    // and no longer from the 423 check.
    tree.write(kMarker, "");
    expectError(put(kTime, R"({"time":"1999-12-31T23:59:59Z"})"), 500, 1101);
    expectError(put(kTime, R"({"time":"no time"})"), 500, 1101);
    EXPECT_TRUE(fakes.calls("sudo").empty());
    const auto set = put(kTime, R"({"time":"2024-10-17T08:15:30.500Z"})");
    EXPECT_EQ(set.status, 204) << set.body;
    // The half second is dropped: 08:15:30.500 is set as 08:15:30. The order matters, since
    // hwclock -w copies the system time that date has just set.
    EXPECT_EQ(fakes.calls("sudo"), (std::vector<Argv>{{"-n", "date", "-u", "-s", "2024-10-17 08:15:30"},
                                                      {"-n", "/sbin/hwclock", "-u", "-w"}}));
}

TEST_F(TimeEndpoints, TimeConfigurationIsReadAndChanged) {
    const auto before = client->send("GET", kConfig);
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.body, R"({"ntpServer":{"isEnabled":true,"isSyncing":true,"servers":["a.example"]},"timezone":"UTC"})");

    const auto change = put(kConfig, R"({"ntpServer":{"isEnabled":true,"servers":["0.pool.ntp.org","10.0.0.1"]},)"
                                     R"("timezone":"Europe/Berlin"})");
    EXPECT_EQ(change.status, 204) << change.body;
    EXPECT_EQ(zone(), "/usr/share/zoneinfo/Europe/Berlin");
    EXPECT_EQ(tree.read("/etc/timezone"), "Europe/Berlin\n");
    EXPECT_NE(tree.read("/etc/ntp.conf").find("server 0.pool.ntp.org\nserver 10.0.0.1\n#\n"), std::string::npos);
    // Compares every call since the start, the first GET included, so an extra, missing or
    // reordered call fails.
    EXPECT_EQ(fakes.calls("systemctl"), (std::vector<Argv>{{"is-active", "--quiet", "ntpd"},
                                                           {"reload-or-restart", "ntpd"},
                                                           {"start", "ntpd"}}));

    // Servers sent along with a disabled NTP are not stored, and the absent timezone leaves the
    // zone as it was; the GET below still shows the earlier values.
    const auto off = put(kConfig, R"({"ntpServer":{"isEnabled":false,"servers":["ignored.example"]}})");
    EXPECT_EQ(off.status, 204) << off.body;
    EXPECT_TRUE(tree.exists(kMarker));
    const auto after = client->send("GET", kConfig);
    EXPECT_EQ(after.body,
              R"({"ntpServer":{"isEnabled":false,"isSyncing":true,"servers":["0.pool.ntp.org","10.0.0.1"]},"timezone":"Europe\/Berlin"})");
}

TEST_F(TimeEndpoints, RefusedTimeConfigurationsChangeNoFile) {
    // Taken before the first request, as the reference for every case below.
    const std::string ntpConf = tree.read("/etc/ntp.conf");
    struct Case {
        const char* what;
        std::string body;
        std::string role;
        int status;
        int code;
    };
    // Missing or empty fields give 400, while filled but unusable values give 500. The valid NTP
    // part beside an empty zone shows that nothing is written before the whole body is accepted.
    // In the raw string, \n is a JSON escape that decodes to a line break inside the server name.
    // The path with three ".." leads from /usr/share/zoneinfo to the tree's existing os-release,
    // so a file merely being there is not enough.
    std::vector<Case> cases = {
        {"expert role", R"({"timezone":"Europe/Berlin"})", "EXPERT", 403, 1150},
        {"empty object", R"({})", "ADMIN", 400, 1207},
        {"empty zone", R"({"timezone":""})", "ADMIN", 400, 1207},
        {"NTP without isEnabled", R"({"ntpServer":{"servers":["b.example"]}})", "ADMIN", 400, 1207},
        {"NTP on without servers", R"({"ntpServer":{"isEnabled":true,"servers":[]}})", "ADMIN", 400, 1207},
        {"valid NTP beside an empty zone", R"({"ntpServer":{"isEnabled":true,"servers":["b.example"]},"timezone":""})",
         "ADMIN", 400, 1207},
        {"server with a blank", R"({"ntpServer":{"isEnabled":true,"servers":["b.example","c d"]}})", "ADMIN", 500, 1101},
        {"server adding a line", R"({"ntpServer":{"isEnabled":true,"servers":["b.example\nrestrict x"]}})", "ADMIN",
         500, 1101},
        {"unknown zone", R"({"timezone":"Mars/Olympus"})", "ADMIN", 500, 1101},
        {"zone outside the zone directory", R"({"timezone":"../../../etc/os-release"})", "ADMIN", 500, 1101},
        {"zone naming a directory", R"({"timezone":"Europe"})", "ADMIN", 500, 1101},
    };
    for (const auto& refused : sysdecktest::timeConfigurationsRefusedForTheirZone()) {
        cases.push_back({refused.what, refused.body, "ADMIN", 500, 1101});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectError(put(kConfig, c.body, c.role), c.status, c.code);
        // Checked after each request, so the trace names the case that changed something and the
        // next case starts from the same state.
        EXPECT_EQ(tree.read("/etc/ntp.conf"), ntpConf);
        EXPECT_EQ(zone(), "/usr/share/zoneinfo/UTC");
        EXPECT_FALSE(tree.exists(kMarker));
        EXPECT_FALSE(tree.exists("/etc/timezone"));
    }
    EXPECT_TRUE(fakes.calls("sudo").empty());

    std::filesystem::remove(tree.path("/data/etc/time/localtime"));
    expectError(client->send("GET", kConfig), 500, 1101);
    // Restores the link first, so that the 404 below comes from the missing servers and not from
    // the zone.
    std::filesystem::create_symlink("/usr/share/zoneinfo/UTC", tree.path("/data/etc/time/localtime"));
    tree.write("/etc/ntp.conf", "# nothing\n");
    expectError(client->send("GET", kConfig), 404, 1301);
}

TEST_F(TimeEndpoints, AZoneFileThatCannotBeWrittenIsAnsweredAsAFailure) {
    for (const auto& c : sysdecktest::unwritableZoneFiles()) {
        SCOPED_TRACE(c.what);
        // The cases share one tree and one running program, so what a case plants is still there
        // when the next one is planted.
        c.plant(tree);
        expectError(put(kConfig, R"({"timezone":"Europe/Berlin"})"), 500, 1101);
        // The link must keep its old target even though the requested zone exists, so a failed
        // write does not leave the zone half changed.
        EXPECT_EQ(zone(), "/usr/share/zoneinfo/UTC");
        // is_empty throws on a missing path, and the constructor does not create this directory,
        // so it must exist once the first case is planted.
        EXPECT_TRUE(std::filesystem::is_empty(tree.path("/data/etc/zone-directory")));
    }
    EXPECT_NE(sysdeck.log().find("Could not write to /etc/timezone"), std::string::npos);
}

}  // namespace
