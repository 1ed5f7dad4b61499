// Reboot, shutdown and the host name over HTTP against the running sysdeck on
// a Yocto root tree; reboot, shutdown and hostname are fakes, so nothing of
// this machine is touched.

#include "sysdeck/tests/support/SysdeckProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Argv = std::vector<std::string>;
using namespace std::chrono_literals;

// Checks the delayed power commands and the host name change through the calls the fakes record
// and the files in the tree. Reboot and shutdown are answered at once and run later, so
// recordedWithin polls the record until a call appears. It returns at the first call it sees, so a
// wrong command gives false without waiting out the limit. The host name, in contrast, is checked
// right after the answer, because files and command are done by then.
class PowerAndIdentification : public sysdecktest::YoctoProgram {
protected:
    PowerAndIdentification() {
        tree.write("/etc/hostname", "gw-old\n");
        // The second name on the line begins with the old host name and is there to catch a
        // replacement that goes by plain text.
        tree.write("/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 gw-old gw-old.local\n");
        tree.write("/etc/machine-id", "0123456789abcdef\n");
        fakes.add("reboot");
        fakes.add("shutdown");
        fakes.add("hostname");
    }
    bool recordedWithin(const std::string& fake, const Argv& argv, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const auto calls = fakes.calls(fake);
            if (!calls.empty()) return calls == std::vector<Argv>{argv};
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

TEST_F(PowerAndIdentification, RebootAndShutdownRunAfterTheirDelayForAdminAndExpert) {
    EXPECT_EQ(client->send("POST", "/api/veltra/reboot", "", {{"X-ROLE", "expert"}}).status, 403);
    // Taken before the request is sent, so both limits count from the same moment: the answer must
    // come in under 4 seconds and the command no earlier than that.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client->send("POST", "/api/veltra/reboot", "", {{"X-ROLE", "EXPERT"}}).status, 204);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // answered before the delay
    EXPECT_TRUE(fakes.calls("reboot").empty());
    EXPECT_EQ(client->send("GET", "/api/veltra/reboot").body, R"({"isRebootRequested":false})");
    // The 30 seconds are only an upper limit for slow machines; the wait ends as soon as the call
    // is recorded.
    EXPECT_TRUE(recordedWithin("reboot", {"now"}, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);

    EXPECT_EQ(client->send("POST", "/api/veltra/shutdown", "", {{"X-ROLE", "ADMIN"}}).status, 204);
    EXPECT_TRUE(recordedWithin("shutdown", {"now"}, 30s));
}

TEST_F(PowerAndIdentification, TheHostNameIsChangedWithItsCommandsAndInvalidNamesChangeNothing) {
    const std::string path = "/api/veltra/identification/configuration";
    EXPECT_EQ(client->send("PUT", path, R"({"hostName":"bad_name"})", {{"X-ROLE", "ADMIN"}}).status, 400);
    EXPECT_EQ(tree.read("/etc/hostname"), "gw-old\n");
    EXPECT_TRUE(fakes.calls("hostname").empty());

    EXPECT_EQ(client->send("PUT", path, R"({"hostName":"gw-new","contact":"x"})", {{"X-ROLE", "ADMIN"}}).status, 204);
    EXPECT_EQ(tree.read("/etc/hostname"), "gw-new\n");
    // Only the whole word gw-old is replaced; gw-old.local stays as it was.
    EXPECT_EQ(tree.read("/etc/hosts"), "127.0.0.1 localhost\n127.0.1.1 gw-new gw-old.local\n");
    EXPECT_EQ(fakes.calls("hostname"), std::vector<Argv>{{"gw-new"}});
    // The sudo fake records the full command and hands it on, which is why the hostname fake has a
    // call of its own without "-n".
    EXPECT_EQ(fakes.calls("sudo").back(), (Argv{"-n", "hostname", "gw-new"}));
    EXPECT_EQ(client->send("GET", path).body, R"({"hostName":"gw-new","contact":"","location":""})");
    const auto identity = client->send("GET", "/api/veltra/identification").body;
    EXPECT_NE(identity.find(R"("serialNumber":"0123456789abcdef","hardwareRevision":"1.0","hostName":"gw-new"})"),
              std::string::npos)
        << identity;
}

}  // namespace
