// The time, time-configuration, ping and host-name endpoints over HTTP
// against the running sysdeck on a Debian root tree; timedatectl, systemctl,
// hostnamectl, sealkeeper and ping are fakes, so nothing of this machine is
// touched.

#include "sysdeck/tests/support/RefusedZones.h"
#include "sysdeck/tests/support/SysdeckProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace {

using Argv = std::vector<std::string>;

// Sends requests to the time, ping and host-name endpoints and compares the answer, the command
// lines the fakes recorded and the files left in the tree. The fixture sets up a working state
// with NTP on, and a test moves the back-end to another state by registering a fake again under
// the same name. The recorded calls survive such a change and add up over a test. So the checks
// that nothing ran with privileges stand before the first accepted change, or in a test that has
// none.
const std::string kTime = "/api/veltra/time";
const std::string kConfig = "/api/veltra/time/configuration";
const std::string kPing = "/api/veltra/network/ping";
const std::string kConf = "/etc/systemd/timesyncd.conf";

// Builds the key=value text the fake timedatectl prints, from which sysdeck takes the NTP state
// and the zone. show(false, true, "Europe/Berlin") gives NTP=no, NTPSynchronized=yes, and is
// reported as isEnabled false with isSyncing true.
std::string show(bool ntp, bool synchronized = false, const std::string& zone = "Etc/UTC") {
    return "Timezone=" + zone + "\nLocalRTC=no\nCanNTP=yes\nNTP=" + (ntp ? "yes" : "no") +
           "\nNTPSynchronized=" + (synchronized ? "yes" : "no") + "\n";
}

class DebianEndpoints : public sysdecktest::DebianProgram {
protected:
    DebianEndpoints() {
        // Writing this file also makes Europe a directory, which the refused zone "Europe" relies
        // on: the name exists but is no zone file.
        tree.write("/usr/share/zoneinfo/Europe/Berlin", "TZif");
        tree.write("/usr/share/zoneinfo/Etc/UTC", "TZif");
        tree.write(kConf, "[Time]\nNTP=a.example\n");
        // The fake hostnamectl does not rewrite this file, so the name reads as gw-old even after
        // an accepted change.
        tree.write("/etc/hostname", "gw-old\n");
        tree.write("/etc/machine-id", "0123456789abcdef\n");
        fakes.add("timedatectl", show(true));
        for (const char* name : {"systemctl", "hostnamectl", "sealkeeper", "ping"}) {
            fakes.add(name);
        }
    }
    // What ran with privileges, without the leading "-n".
    std::vector<Argv> privileged() const {
        // Every recorded call needs at least one argument, since erasing the first element of an
        // empty vector is undefined. {"-n", "systemctl", "restart"} becomes {"systemctl",
        // "restart"}.
        std::vector<Argv> calls = fakes.calls("sudo");
        for (Argv& call : calls) call.erase(call.begin());
        return calls;
    }
};

TEST_F(DebianEndpoints, SystemTimeIsReadAndSetOnlyWhileNtpIsOff) {
    const auto now = client->send("GET", kTime);
    EXPECT_EQ(now.status, 200);
    // The clock's value is unknown to the test, so only the form is matched: UTC with exactly
    // three digits of milliseconds and nothing else in the body.
    EXPECT_TRUE(std::regex_match(now.body, std::regex(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\})")))
        << now.body;

    // Role names are case-sensitive: "admin" is refused.
    expectError(put(kTime, R"({"time":"2024-10-17T08:15:30Z"})", "admin"), 403, 1150);
    // NTP is still on here, so 400 instead of 423 shows that a missing value is found before the
    // NTP state matters.
    expectError(put(kTime, R"({"time":""})"), 400, 1207);
    expectError(put(kTime, R"({"time":null})"), 400, 1207);
    expectError(put(kTime, R"({"time":"2024-10-17T08:15:30Z"})"), 423, 1104);  // NTP on
    EXPECT_TRUE(fakes.calls("sudo").empty());

    // With NTP off the same route gets past the 423, so the next refusals come from the time value
    // itself.
    fakes.add("timedatectl", show(false));
    // Well-formed, but one second before the year 2000; the back-end refuses it with 500, not as a
    // malformed request.
    expectError(put(kTime, R"({"time":"1999-12-31T23:59:59Z"})"), 500, 1101);
    expectError(put(kTime, R"({"time":"'; touch M; '"})"), 500, 1101);
    EXPECT_TRUE(fakes.calls("sudo").empty());
    // The offset has to be worked in: 10:15:30.500 at +02:00 is 08:15:30.500 UTC. TZ=UTC makes
    // timedatectl read the string as UTC and not in the machine's own zone.
    const auto set = put(kTime, R"({"time":"2024-10-17T10:15:30.500+02:00"})");
    EXPECT_EQ(set.status, 204) << set.body;
    EXPECT_EQ(privileged(), (std::vector<Argv>{{"TZ=UTC", "timedatectl", "--no-pager", "--no-ask-password",
                                                "set-time", "2024-10-17 08:15:30.500"}}));

    // If a failed reading counted as NTP on, the answer would be 423 with 1104; 1101 shows that
    // the request got as far as setting the time.
    fakes.add("timedatectl", show(false), 1, "Failed to set time");
    // The NTP test now fails too (timedatectl show fails: NTP reads as off).
    expectError(put(kTime, R"({"time":"2024-10-17T08:15:30Z"})"), 500, 1101);
    EXPECT_FALSE(std::filesystem::exists("M")) << "an injected command ran";
}

TEST_F(DebianEndpoints, TimeConfigurationIsReadAndChanged) {
    const auto before = client->send("GET", kConfig);
    EXPECT_EQ(before.status, 200);
    // Compared as text, so key order and the escaped slash count. A request may send the zone with
    // a plain slash, as the next one does.
    EXPECT_EQ(before.body,
              R"({"ntpServer":{"isEnabled":true,"isSyncing":false,"servers":["a.example"]},"timezone":"Etc\/UTC"})");

    const auto change = put(kConfig, R"({"ntpServer":{"isEnabled":true,"servers":["0.pool.ntp.org","10.0.0.1"]},)"
                                     R"("timezone":"Europe/Berlin"})");
    EXPECT_EQ(change.status, 204) << change.body;
    // The servers are joined by blanks on one NTP= line that replaces the old one, so a.example is
    // gone.
    EXPECT_EQ(tree.read(kConf), "[Time]\nNTP=0.pool.ntp.org 10.0.0.1\n");
    // The comparison covers the order too: the restart comes after the new server list is in
    // place, then NTP is switched, then the zone is set.
    EXPECT_EQ(privileged(), (std::vector<Argv>{
                                {"systemctl", "restart", "systemd-timesyncd"},
                                {"timedatectl", "--no-pager", "--no-ask-password", "set-ntp", "true"},
                                {"timedatectl", "--no-pager", "--no-ask-password", "set-timezone", "Europe/Berlin"}}));

    // Switching NTP off ignores the servers sent along, so the file keeps the list for the next
    // time it is switched on. Without a timezone in the body, set-ntp is the last command.
    const auto off = put(kConfig, R"({"ntpServer":{"isEnabled":false,"servers":["ignored.example"]}})");
    EXPECT_EQ(off.status, 204) << off.body;
    EXPECT_EQ(privileged().back(), (Argv{"timedatectl", "--no-pager", "--no-ask-password", "set-ntp", "false"}));
    EXPECT_EQ(tree.read(kConf), "[Time]\nNTP=0.pool.ntp.org 10.0.0.1\n");

    // A file naming no server reads as the distribution's pool.
    tree.write(kConf, "[Time]\n#NTP=\n");
    fakes.add("timedatectl", show(false, true, "Europe/Berlin"));
    EXPECT_EQ(client->send("GET", kConfig).body,
              R"({"ntpServer":{"isEnabled":false,"isSyncing":true,"servers":["0.debian.pool.ntp.org",)"
              R"("1.debian.pool.ntp.org","2.debian.pool.ntp.org","3.debian.pool.ntp.org"]},"timezone":"Europe\/Berlin"})");
}

TEST_F(DebianEndpoints, TimeConfigurationReadFailures) {
    tree.write(kConf, "");
    // An empty file counts as not found, unlike one with a [Time] section and no server, which
    // reads as the default pool.
    expectError(client->send("GET", kConfig), 404, 1301);
    // There, but broken: an error, not "not found".
    tree.write(kConf, "[Time\nNTP=a.example\n");
    const auto broken = client->send("GET", kConfig);
    EXPECT_EQ(broken.status, 500) << broken.body;
    // The answer must carry neither the not-found code nor the path of the file that could not be
    // parsed.
    EXPECT_EQ(broken.body.find("1301"), std::string::npos) << broken.body;
    EXPECT_EQ(broken.body.find(tree.root()), std::string::npos) << broken.body;
    fakes.add("timedatectl", "", 1, "Failed to connect to bus");
    expectError(client->send("GET", kConfig), 500, 1101);
}

TEST_F(DebianEndpoints, RefusedTimeConfigurationsChangeNoFile) {
    const std::string conf = tree.read(kConf);
    struct Case {
        const char* what;
        std::string body;
        std::string role;
        int status;
        int code;
    };
    // The codes tell the stages apart: 1150 for the role, 1207 for a body that lacks something,
    // 1101 for a value the back-end refuses. In the raw strings \n is a JSON escape, so
    // "b.example\nFallbackNTP=x" arrives as two lines. From /usr/share/zoneinfo, three steps up
    // lead to the root, so that zone would name /etc/os-release.
    std::vector<Case> cases = {
        {"expert role", R"({"timezone":"Europe/Berlin"})", "EXPERT", 403, 1150},
        {"empty object", R"({})", "ADMIN", 400, 1207},
        {"empty zone", R"({"timezone":""})", "ADMIN", 400, 1207},
        {"NTP without isEnabled", R"({"ntpServer":{"servers":["b.example"]}})", "ADMIN", 400, 1207},
        {"NTP on without servers", R"({"ntpServer":{"isEnabled":true,"servers":[]}})", "ADMIN", 400, 1207},
        {"server with a blank", R"({"ntpServer":{"isEnabled":true,"servers":["b.example","c d"]}})", "ADMIN", 500, 1101},
        {"server with a port", R"({"ntpServer":{"isEnabled":true,"servers":["b.example:123"]}})", "ADMIN", 500, 1101},
        {"server adding a key", R"({"ntpServer":{"isEnabled":true,"servers":["b.example\nFallbackNTP=x"]}})", "ADMIN",
         500, 1101},
        {"unknown zone", R"({"timezone":"Mars/Olympus"})", "ADMIN", 500, 1101},
        {"zone outside the zone directory", R"({"timezone":"../../../etc/os-release"})", "ADMIN", 500, 1101},
        {"zone naming a directory", R"({"timezone":"Europe"})", "ADMIN", 500, 1101},
        {"zone breaking out of its quotes", R"({"timezone":"Etc/UTC\"; touch M; \""})", "ADMIN", 500, 1101},
    };
    for (const auto& refused : sysdecktest::timeConfigurationsRefusedForTheirZone()) {
        cases.push_back({refused.what, refused.body, "ADMIN", 500, 1101});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectError(put(kConfig, c.body, c.role), c.status, c.code);
        // Compared after each row, so the trace names the row that changed the file.
        EXPECT_EQ(tree.read(kConf), conf);
    }
    EXPECT_TRUE(fakes.calls("sudo").empty());
    EXPECT_FALSE(std::filesystem::exists("M")) << "an injected command ran";
}

TEST_F(DebianEndpoints, PingAnswersByTheBackendsResult) {
    const auto reached = post(kPing, R"({"url":"192.168.1.1","interfaceName":"eth0"})");
    EXPECT_EQ(reached.status, 200);
    EXPECT_EQ(reached.body, R"({"message": "success "})");
    // One packet and a wait of two seconds. The arguments arrive as separate elements, with the
    // interface before the host.
    EXPECT_EQ(fakes.calls("ping"), (std::vector<Argv>{{"-c", "1", "-W", "2", "-I", "eth0", "192.168.1.1"}}));

    // An exit status of 1 from ping is answered as 404, not as a server error.
    fakes.add("ping", "", 1);
    const auto silent = post(kPing, R"({"url":"gw.example","interfaceName":"eth1"})");
    EXPECT_EQ(silent.status, 404);
    EXPECT_EQ(silent.body, R"({"message": "not found"})");

    // These have both fields but unusable values, and get the plain message body instead of an
    // error code. The last one begins with a dash, which ping would take for an option.
    for (const std::string body : {R"({"url":"127.0.0.1; touch M","interfaceName":"lo"})",
                                   R"({"url":"127.0.0.1","interfaceName":"lo;touch M"})",
                                   R"({"url":"-f.example","interfaceName":"eth0"})"}) {
        SCOPED_TRACE(body);
        const auto refused = post(kPing, body);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, R"({"message": "bad request: invalid host or interfaceName"})");
    }
    expectError(post(kPing, R"({"url":"","interfaceName":"eth0"})"), 400, 1207);
    expectError(post(kPing, R"({"url":"192.168.1.1"})"), 400, 1207);
    expectError(post(kPing, R"({"url":"192.168.1.1","interfaceName":"eth0"})", "EXPERT"), 403, 1150);
    // The two calls are those of the first two requests; the six refusals after them ran no ping.
    EXPECT_EQ(fakes.calls("ping").size(), 2u);
    EXPECT_FALSE(std::filesystem::exists("M")) << "an injected command ran";
}

TEST_F(DebianEndpoints, HostNameIsChangedThroughHostnamectl) {
    const std::string path = "/api/veltra/identification/configuration";
    EXPECT_EQ(put(path, R"({"hostName":"bad_name"})").status, 400);
    EXPECT_EQ(put(path, R"({"hostName":"gw-old"})").status, 204);
    EXPECT_TRUE(fakes.calls("sudo").empty()) << "the current name runs nothing";

    EXPECT_EQ(put(path, R"({"hostName":"gw-new","contact":"x"})").status, 204);
    // The new name is set first, then the check is triggered and avahi-daemon restarted, in that
    // order.
    EXPECT_EQ(privileged(), (std::vector<Argv>{{"hostnamectl", "--no-ask-password", "set-hostname", "gw-new"},
                                               {LV_SEALKEEPER_PROGRAM, "--trigger-check"},
                                               {"/usr/bin/systemctl", "restart", "avahi-daemon"}}));
    EXPECT_EQ(client->send("GET", path).body, R"({"hostName":"gw-old","contact":"","location":""})")
        << "the name is read back from the file hostnamectl writes";
    const auto identity = client->send("GET", "/api/veltra/identification").body;
    // The serial number is the content of /etc/machine-id without its line break.
    EXPECT_NE(identity.find(R"("serialNumber":"0123456789abcdef","hardwareRevision":"1.0","hostName":"gw-old"})"),
              std::string::npos)
        << identity;
}

}  // namespace
