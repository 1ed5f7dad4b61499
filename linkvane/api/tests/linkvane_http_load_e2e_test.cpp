// The running linkvane's REST API as a new user and a hostile client meet it:
// the README's commands as written, and a flood while no thread can be made.
#include "common/testing/RawHttp.h"
#include "common/process/ChildProcess.h"
#include "linkvane/api/tests/ApiTestServer.h"
#include "linkvane/api/tests/BrokerWatch.h"
#include "common/testing/LinkvaneProcess.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <fstream>
#include <sstream>
#include <regex>

namespace {

using namespace apitest;
using namespace veltra::testing;
using namespace std::chrono_literals;

rawhttp::Reply call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
    return rawhttp::request(port, method, path, body, "X-ROLE: ADMIN\r\n");
}

std::vector<std::string> readmeCurlLines() {
    std::ifstream readme(std::filesystem::path(LV_SOURCE_DIR) / "README.md");
    std::vector<std::string> lines;
    for (std::string line; std::getline(readme, line);) {
        auto start = line.find_first_not_of(' ');
        // linkvane's own: the README's requests to the other programs name their ports.
        if (start != std::string::npos && line.compare(start, 5, "curl ") == 0 &&
            line.find("127.0.0.1:8013") != std::string::npos) {
            lines.push_back(line.substr(start));
        }
    }
    return lines;
}

TEST(LinkvaneReadme, TheCurlCommandsWorkAsWritten) {
    auto lines = readmeCurlLines();
    ASSERT_GE(lines.size(), 2u) << "README.md has lost its curl examples";
    TempDir home;
    LinkvaneProcess linkvane(home.path());
    ASSERT_TRUE(linkvane.waitUntilServing()) << linkvane.logText();
    for (auto line : lines) {
        // Only the port differs from the README: 8013 may belong to a demo running beside the test.
        line = std::regex_replace(line, std::regex("127\\.0\\.0\\.1:8013"),
                                  "127.0.0.1:" + std::to_string(linkvane.restPort()));
        auto started = std::chrono::steady_clock::now();
        auto result = proc::run(proc::Command::shell(line + " -s -S -w '\\n%{http_code}\\n'"));
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(result.exitStatus, 0) << line << "\n" << result.error;
        auto lastLine = result.output.substr(result.output.rfind('\n', result.output.size() - 2) + 1);
        int status = std::atoi(lastLine.c_str());
        EXPECT_TRUE(status == 200 || status == 204) << line << "\n" << result.output;
        // The request has no body and says so by sending no length: nothing to wait for.
        EXPECT_LT(took, 4s) << line;
    }
    EXPECT_NE(linkvane.logText().find("connectEipMaster with IP: 127.0.0.2"), std::string::npos)
        << linkvane.logText();
    EXPECT_EQ(linkvane.terminate(), 0) << linkvane.logText();
}

int markedWithin(const std::string& topic, const std::string& mark, std::chrono::seconds window) {
    int count = 0;
    for (const auto& payload : payloadsWithin(topic, window)) {
        count += payload.find(mark) != std::string::npos ? 1 : 0;
    }
    return count;
}

void chownTree(const std::filesystem::path& root, uid_t uid, gid_t gid) {
    ASSERT_EQ(::chown(root.c_str(), uid, gid), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
    }
}

// RLIMIT_NPROC counts the tasks of a user and is not enforced for root, so
// linkvane runs as "nobody"; once it runs, its limit is lowered to one task,
// which it already exceeds: from then on no thread of it can be created.
// Changing another user's limits takes CAP_SYS_RESOURCE, which a container
// may lack, so prlimit runs as nobody too.
TEST(LinkvaneUnderLoad, AFloodWhileNoThreadCanBeMadeIsAnsweredAndPublishingGoesOn) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr || !std::filesystem::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs root, the user nobody and setpriv to run linkvane under a task limit";
    }
    TempDir home;
    std::filesystem::create_directories(home.path() / ".config/linkvane/iodds");
    chownTree(home.path(), nobody->pw_uid, nobody->pw_gid);
    std::filesystem::permissions(home.path(), std::filesystem::perms(0755));
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                               "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    LinkvaneProcess linkvane(home.path(), {}, 0, true, "", asNobody);
    ASSERT_TRUE(linkvane.waitUntilServing()) << linkvane.logText();
    const int port = linkvane.restPort();
    ASSERT_TRUE(port1DeviceServed(port, 20s)) << linkvane.logText();
    const std::string topic = kPort1DataTopic;
    const std::string mark = uniqueMark();
    ASSERT_EQ(call(port, "POST", "/internal/qevo/v2/scripting/master1port1/content/app", markingScript(mark)).status,
              204);
    ASSERT_FALSE(nextMarked(topic, mark, 20s).empty()) << "nothing published before the flood";
    EXPECT_GT(markedWithin(topic, mark, 3s), 0) << "before the flood";

    // Changing another user's limits takes CAP_SYS_RESOURCE, which a container
    // may lack; a prlimit running as the same user may do it without.
    auto limits = [&](std::vector<std::string> options) {
        proc::Command command;
        command.argv = asNobody;
        command.argv.insert(command.argv.end(), {"/usr/bin/prlimit", "--pid", std::to_string(linkvane.pid())});
        command.argv.insert(command.argv.end(), options.begin(), options.end());
        return proc::run(command);
    };
    std::string soft, hard;
    std::istringstream(limits({"--nproc", "--output=SOFT,HARD", "--noheadings"}).output) >> soft >> hard;
    ASSERT_FALSE(hard.empty());
    ASSERT_EQ(limits({"--nproc=1:" + hard}).exitStatus, 0);
    // Each request's head is whole and its body never comes: each one waits
    // for it on the server's loop, needing no thread, until the read time-out.
    std::vector<std::unique_ptr<rawhttp::Connection>> flood;
    for (int i = 0; i < 300; ++i) {
        flood.push_back(std::make_unique<rawhttp::Connection>(port));
        flood.back()->send("POST /internal/qevo/v2/scripting/master1port1/content/app HTTP/1.1\r\n"
                           "X-ROLE: ADMIN\r\nContent-Length: 10\r\n\r\n");
    }
    int during = markedWithin(topic, mark, 3s);
    int timedOut = 0;
    int answered = 0;
    for (auto& connection : flood) {
        auto reply = connection->read(15000);
        timedOut += reply.status == 408 ? 1 : 0;
        answered += reply.status != 0 ? 1 : 0;
    }
    flood.clear();
    EXPECT_GT(during, 0) << "publishing stopped during the flood";
    EXPECT_EQ(answered, 300) << "every connection of the flood gets an answer";
    EXPECT_EQ(timedOut, 300) << "a body that never comes is answered when the read time-out ends it";

    ASSERT_EQ(limits({"--nproc=" + soft + ":" + hard}).exitStatus, 0);
    EXPECT_EQ(call(port, "GET", "/qevo/v1/devices").status, 200) << linkvane.logText();
    EXPECT_GT(markedWithin(topic, mark, 3s), 0) << "after the flood";
    EXPECT_EQ(linkvane.terminate(), 0) << linkvane.logText();
}

}  // namespace
