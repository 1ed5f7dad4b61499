#pragma once

// The sysdeck program on a root tree with fake commands, and a client to it:
// the fixture part the endpoint tests over HTTP share, for either back-end.

#include "common/testing/FakeCommands.h"
#include "common/testing/FreePort.h"
#include "sysdeck/tests/support/HttpClient.h"
#include "sysdeck/tests/support/SysdeckProcess.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace sysdecktest {

class SysdeckProgram : public ::testing::Test {
protected:
    // `osRelease` is the tree's /etc/os-release, which picks the back-end.
    explicit SysdeckProgram(const std::string& osRelease) : tree(false), fakes(tree.root() + "/fakes") {
        tree.write("/etc/os-release", osRelease);
    }
    void SetUp() override { startSysdeck(); }
    // `wrapper` as for SysdeckProcess::start.
    void startSysdeck(const std::vector<std::string>& wrapper = {}) {
        const std::uint16_t port = veltra::testing::freeLoopbackPort();
        ASSERT_TRUE(sysdeck.start({"127.0.0.1:" + std::to_string(port)}, tree.root(), fakes.path(),
                                  tree.root() + "/sysdeck.log", wrapper));
        ASSERT_TRUE(sysdeck.waitForLog("Service running on port " + std::to_string(port))) << sysdeck.log();
        client = std::make_unique<HttpClient>("127.0.0.1", port);
    }
    Answer put(const std::string& path, const std::string& body, const std::string& role = "ADMIN") {
        return client->send("PUT", path, body, {{"X-ROLE", role}});
    }
    Answer post(const std::string& path, const std::string& body, const std::string& role = "ADMIN") {
        return client->send("POST", path, body, {{"X-ROLE", role}});
    }
    // An ErrorDto answer with this status and code.
    static void expectError(const Answer& answer, int status, int code) {
        EXPECT_EQ(answer.status, status) << answer.body;
        EXPECT_NE(answer.body.find("\"code\":" + std::to_string(code)), std::string::npos) << answer.body;
    }

    TempTree tree;
    veltra::testing::FakeCommands fakes;
    SysdeckProcess sysdeck;
    std::unique_ptr<HttpClient> client;
};

// On a Yocto image.
class YoctoProgram : public SysdeckProgram {
protected:
    YoctoProgram() : SysdeckProgram("ID=ampliphy\nPRETTY_NAME=\"Ampliphy\"\n") {}
};

// On a Debian image.
class DebianProgram : public SysdeckProgram {
protected:
    DebianProgram() : SysdeckProgram("ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n") {}
};

}  // namespace sysdecktest
