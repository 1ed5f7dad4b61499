// A read-only image keeps its writable settings below /data and links them
// into /etc. Over HTTP against the running sysdeck on such a Yocto root tree:
// the links stay links and the files they name get the new settings, also
// when etc/ itself is mounted read-only (in a mount namespace of the test's
// own, so nothing of this machine's mounts is touched).

#include "common/process/ChildProcess.h"
#include "sysdeck/tests/support/SysdeckProgram.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class LinkedSettings : public sysdecktest::YoctoProgram {
protected:
    LinkedSettings() {
        tree.write("/data/etc/hostname", "gw\n");
        tree.write("/data/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 gw\n");
        tree.write("/data/etc/ntp.conf", "server old.example.org\n");
        tree.write("/data/etc/timezone", "UTC");
        for (const char* name : {"hostname", "hosts", "ntp.conf", "timezone"}) {
            fs::create_symlink(std::string("/data/etc/") + name, tree.path("/etc/") + name);
        }
        tree.write("/usr/share/zoneinfo/Europe/Berlin", "TZif");
        tree.makeDirectory("/data/etc/time");
        tree.makeDirectory("/var/lib/ntpd");
        fakes.add("hostname");
        fakes.add("systemctl");
    }
    void SetUp() override {}

    // The wrapper that starts sysdeck with the tree's etc/ bound read-only
    // onto itself in a mount namespace of its own; empty (and `refused` says
    // why) where this machine does not allow it.
    std::vector<std::string> readOnlyEtc(std::string& refused) {
        const std::vector<std::string> wrapper = {
            "/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            "mount --bind -o ro \"$0/etc\" \"$0/etc\" && exec \"$@\"", tree.root()};
        proc::Command probe;
        probe.argv = wrapper;
        probe.argv.push_back("/bin/sh");
        probe.argv.push_back("-c");
        probe.argv.push_back("! touch \"$0/etc/probe\" 2>/dev/null");
        probe.argv.push_back(tree.root());
        probe.timeout = std::chrono::seconds(10);
        probe.mergeErrorIntoOutput = true;
        const proc::Result result = proc::run(probe);
        if (result.exitStatus != 0) {
            refused = "mount namespaces are not allowed here: " + result.output + result.startError;
            return {};
        }
        return wrapper;
    }

    void expectLinkedFilesChanged() {
        EXPECT_EQ(put("/api/veltra/identification/configuration", R"({"hostName":"edge"})").status, 204)
            << sysdeck.log();
        EXPECT_EQ(put("/api/veltra/time/configuration",
                      R"({"timezone":"Europe/Berlin","ntpServer":{"isEnabled":true,"servers":["pool.example.org"]}})")
                      .status,
                  204)
            << sysdeck.log();
        for (const char* name : {"hostname", "hosts", "ntp.conf", "timezone"}) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(fs::is_symlink(tree.path("/etc/") + name));
            EXPECT_EQ(fs::read_symlink(tree.path("/etc/") + name), std::string("/data/etc/") + name);
        }
        EXPECT_EQ(tree.read("/data/etc/hostname"), "edge\n");
        EXPECT_EQ(tree.read("/data/etc/hosts"), "127.0.0.1 localhost\n127.0.1.1 edge\n");
        EXPECT_NE(tree.read("/data/etc/ntp.conf").find("\nserver pool.example.org\n"), std::string::npos);
        EXPECT_EQ(tree.read("/data/etc/timezone"), "Europe/Berlin\n");
        // Read back through the links.
        EXPECT_EQ(client->send("GET", "/api/veltra/identification/configuration").body,
                  R"({"hostName":"edge","contact":"","location":""})");
        EXPECT_TRUE(sysdeck.waitForLog("Wrote /etc/hostname through its link: " + tree.path("/data/etc/hostname") +
                                       " replaced atomically"))
            << sysdeck.log();
    }
};

TEST_F(LinkedSettings, ALinkedSettingsFileStaysALinkAndItsTargetGetsTheChange) {
    startSysdeck();
    expectLinkedFilesChanged();
}

TEST_F(LinkedSettings, ALinkedSettingsFileIsWrittenWhileEtcIsReadOnly) {
    std::string refused;
    const auto wrapper = readOnlyEtc(refused);
    if (wrapper.empty()) {
        GTEST_SKIP() << refused;
    }
    startSysdeck(wrapper);
    expectLinkedFilesChanged();
    // etc/ itself stayed as it was: no temporary file, no replaced link.
    EXPECT_EQ(std::distance(fs::directory_iterator(tree.path("/etc")), fs::directory_iterator()), 5);
}

}  // namespace
