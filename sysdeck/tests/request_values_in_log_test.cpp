// Values from requests in the log of the running sysdeck (Yocto root tree,
// fake commands): a value with a line break or a terminal escape never starts
// a line of its own, and a huge body reaches the log only up to its first KiB.

#include "sysdeck/tests/support/SysdeckProgram.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// A value that would forge a log line of its own and clear the terminal.
const std::string kForged = R"(x\n[2026-12-27 07:00:00.000] [info] FAKE\r\u001b[2J\u0000)";
const std::string kForgedLine = "[2026-12-27 07:00:00.000] [info] FAKE";
const std::string kForgedInPath = "x%0A%5B2026-12-27%2007:00:00.000%5D%20%5Binfo%5D%20FAKE%1B%5B2J";

class RequestValuesInLog : public sysdecktest::YoctoProgram {
protected:
    RequestValuesInLog() {
        tree.write("/etc/hostname", "gw\n");
        tree.write("/etc/hosts", "127.0.1.1 gw\n");
        tree.write("/var/lib/ntpd/disable-ntpd", "");  // NTP off, so a time reaches the back-end
        tree.makeDirectory("/data/etc/time");
        tree.makeDirectory("/etc/systemd/network");
        for (const char* name : {"hostname", "systemctl", "ip", "resolvectl"}) fakes.add(name);
    }
    // The lines of the log that start with `text`.
    std::vector<std::string> linesStartingWith(const std::string& text) const {
        std::vector<std::string> found;
        std::istringstream lines(sysdeck.log());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(text, 0) == 0) found.push_back(line);
        }
        return found;
    }
};

TEST_F(RequestValuesInLog, NoValueFromARequestStartsALogLineOrReachesItRaw) {
    const std::string v = "\"" + kForged + "\"";
    put("/api/veltra/identification/configuration", R"({"hostName":)" + v + "}");
    put("/api/veltra/time/configuration", R"({"timezone":)" + v + "}");
    put("/api/veltra/time/configuration", R"({"ntpServer":{"isEnabled":true,"servers":[)" + v + "]}}");
    put("/api/veltra/time", R"({"time":)" + v + "}");
    put("/api/veltra/network/configuration",
        R"({"enableBridge":false,"ethIpv4":[{"ipConfiguration":)" + v + R"(,"interfaceName":)" + v +
            R"(},{"ipConfiguration":"MANUAL","interfaceName":)" + v + R"(,"ipAddress":)" + v +
            R"(,"subnetMask":)" + v + R"(,"standardGateway":)" + v +
            R"(,"dnsServer":{"configuration":"CUSTOM","server":[)" + v + R"(]}}]})");
    post("/api/veltra/network/ping", R"({"url":)" + v + R"(,"interfaceName":)" + v + "}");
    client->send("GET", "/veltra/v1/licenseInfo/" + kForgedInPath);
    post("/api/veltra/firmware/" + kForgedInPath + "/upload", "");
    client->send("GET", "/api/veltra/" + kForgedInPath);
    // The last request's answer is out, so every line before it is written.
    ASSERT_EQ(client->send("GET", "/api/veltra/identification/configuration").status, 200);

    EXPECT_TRUE(linesStartingWith(kForgedLine).empty()) << sysdeck.log();
    EXPECT_TRUE(linesStartingWith("FAKE").empty()) << sysdeck.log();
    const std::string log = sysdeck.log();
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a raw terminal escape";
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(log.find('\0'), std::string::npos);
    // The values did reach the log, escaped.
    EXPECT_NE(log.find("hostname x\\n[2026-12-27 07:00:00.000] [info] FAKE"), std::string::npos) << log;
    EXPECT_NE(log.find("Specified timezone: x\\n[2026-12-27"), std::string::npos) << log;
    EXPECT_NE(log.find("passed firmwareId = x\\n[2026-12-27"), std::string::npos) << log;
}

TEST_F(RequestValuesInLog, AValueOutsideABodyIsLoggedUpToItsFirstKibibyteAsABodyIs) {
    put("/api/veltra/identification/configuration", R"({"hostName":")" + std::string(3000, 'h') + R"("})");
    ASSERT_EQ(client->send("GET", "/api/veltra/identification/configuration").status, 200);
    const auto lines = linesStartingWith("");
    std::size_t found = 0;
    for (const std::string& line : lines) {
        if (line.find("hostname hhhh") == std::string::npos) continue;
        ++found;
        EXPECT_LT(line.size(), 1500u) << line.substr(0, 200);
    }
    EXPECT_GE(found, 1u) << sysdeck.log().substr(0, 4096);
}

TEST_F(RequestValuesInLog, AHugeBodyIsLoggedUpToItsFirstKibibyte) {
    // As large as the route takes (a settings document is at most 64 KiB).
    const std::string huge(60 * 1024, 'a');
    put("/api/veltra/time", R"({"time":")" + huge + R"("})");
    ASSERT_EQ(client->send("GET", "/api/veltra/identification/configuration").status, 200);
    const auto lines = linesStartingWith("");
    std::string logged;
    for (const std::string& line : lines) {
        if (line.find("POST time settings = ") != std::string::npos) logged = line;
    }
    ASSERT_FALSE(logged.empty()) << sysdeck.log().substr(0, 4096);
    EXPECT_LT(logged.size(), 2048u);
    EXPECT_NE(logged.find(R"(POST time settings = '{"time":"aaaa)"), std::string::npos) << logged;
    EXPECT_NE(logged.find("… " + std::to_string(huge.size() + 11) + " bytes'"), std::string::npos) << logged;
    // Nor does it reach the log whole elsewhere (the back-end's refusal names the time too).
    EXPECT_LT(sysdeck.log().size(), 64u * 1024u);
    EXPECT_NE(sysdeck.log().find("Cannot parse ISO8601 time/date aaaa"), std::string::npos);
}

}  // namespace
