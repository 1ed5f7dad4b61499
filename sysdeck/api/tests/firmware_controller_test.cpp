#include "sysdeck/api/ApiServer.h"
#include "sysdeck/api/FirmwareController.h"
#include "common/buildinfo/BuildInfo.h"
#include "sysdeck/firmware/FirmwareServices.h"
#include "sysdeck/settings/PlaceholderSettingsService.h"
#include "common/testing/LogCapture.h"
#include "common/testing/FakeCommands.h"
#include "sysdeck/tests/support/HttpClient.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace veltra::qevo {
namespace {

using namespace std::chrono_literals;

// A firmware back-end whose install waits until the test lets it finish.
class HeldFirmware : public IFirmwareService {
public:
    explicit HeldFirmware(std::string bundle) : bundle_(std::move(bundle)) {}
    std::string getFirmwareId() override { return "ovi"; }
    std::string getDescription() override { return "held firmware"; }
    FirmwareInfo getFirmwareInfo() override { return info; }
    std::string getUpdateFilePath() override { return bundle_; }
    bool prepareUpload() override {
        ++prepares;
        return prepareResult;
    }
    bool updateFileExists() override { return std::filesystem::exists(SystemRoot::path(bundle_)); }
    bool installUpdate() override {
        // Set before the wait, so the test can see that the install has arrived and is held.
        installing = true;
        std::unique_lock lock(mutex_);
        // The predicate also covers a release that came before the wait. release is not reset, so
        // after finishInstall further installs pass at once.
        released_.wait(lock, [this] { return release; });
        installing = false;
        return installResult;
    }
    int cancelInstall() override { return cancelResult; }
    int getProgress() override { return 42; }
    bool commitUpdate() override {
        ++commits;
        return true;
    }
    void finishInstall() {
        {
            // The flag changes under the mutex that the waiter holds while testing it, so the
            // wake-up can't be missed.
            std::lock_guard lock(mutex_);
            release = true;
        }
        released_.notify_all();
    }

    FirmwareInfo info{"2.0.1", "2024-11-01"};
    // The counters and installing are atomic because server threads write them while the test
    // thread reads them. The plain members below are changed by the tests only between the
    // requests that read them.
    std::atomic<int> prepares{0};
    std::atomic<int> commits{0};
    std::atomic<bool> installing{false};
    bool prepareResult = true;
    bool installResult = true;
    int cancelResult = 0;

private:
    std::string bundle_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release = false;
};

struct Answer {
    int status = 0;
    std::string body;
};

// Splits a raw reply. In "HTTP/1.1 200 OK" the status is the three characters from index 9, and
// the body starts right after the first blank line. A reply of 12 characters or fewer, such as an
// empty one, keeps status 0.
Answer parse(const std::string& raw) {
    Answer answer;
    if (raw.size() > 12) answer.status = std::stoi(raw.substr(9, 3));
    const auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) answer.body = raw.substr(end + 4);
    return answer;
}

// Builds one form-data part per pair, each opened by --XyZ, and closes with --XyZ--. The boundary
// must be the one that upload puts into the Content-Type header.
std::string multipartBody(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body;
    for (const auto& [name, content] : parts) {
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name +
                "\"; filename=\"bundle\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    }
    return body + "--XyZ--\r\n";
}

class FirmwareEndpoints : public ::testing::Test {
protected:
    // The directory is made first, as the bundle and its staging file are written there. The test
    // keeps its own pointer to the back-end, to steer it while the server uses it.
    void SetUp() override {
        tree.makeDirectory("/data/update");
        firmware = std::make_shared<HeldFirmware>("/data/update/update.mender");
        ApiServer::Dependencies dependencies;
        dependencies.settings = std::make_shared<PlaceholderSettingsService>("test");
        dependencies.firmware = firmware;
        server = std::make_unique<ApiServer>(ApiAddress{"127.0.0.1", 0}, std::move(dependencies));
        ASSERT_TRUE(server->start());
        auto listening = server->waitUntilListening(20s);
        ASSERT_TRUE(listening);
        port = *listening;
    }
    void TearDown() override {
        // Releases a held install first, so join isn't left waiting for a request that can't end.
        firmware->finishInstall();
        server->join();
    }

    // An empty role or content type leaves that header out. Connection: close asks the server to
    // end the connection after its answer, and Content-Length is counted from the body.
    Answer request(const std::string& method, const std::string& path, const std::string& role,
                   const std::string& contentType = "", const std::string& body = "") {
        std::string raw = method + " /" + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        if (!role.empty()) raw += "X-ROLE: " + role + "\r\n";
        if (!contentType.empty()) raw += "Content-Type: " + contentType + "\r\n";
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return parse(sysdecktest::rawExchange(port, raw));
    }
    // The defaults are the accepted values, so a test names only what it wants refused.
    Answer upload(const std::string& body, const std::string& id = "ovi", const std::string& role = "ADMIN") {
        return request("POST", "api/veltra/firmware/" + id + "/upload", role, "multipart/form-data; boundary=XyZ",
                       body);
    }

    sysdecktest::TempTree tree;
    std::shared_ptr<HeldFirmware> firmware;
    std::unique_ptr<ApiServer> server;
    std::uint16_t port = 0;
};

TEST_F(FirmwareEndpoints, ListInfoAndProgressAnswerWithTheBackEndsValues) {
    EXPECT_EQ(firmware->commits, 1);  // committed once at start
    EXPECT_EQ(request("GET", "api/veltra/firmware", "").body,
              R"([{"firmwareId":"ovi","description":"held firmware"}])");
    EXPECT_EQ(request("GET", "api/veltra/firmware/ovi", "").body,
              R"({"firmwareVersion":"2.0.1","buildDate":"2024-11-01","rebootNecessary":false})");
    EXPECT_EQ(request("GET", "api/veltra/firmware/ovi/install", "").body, R"({"progress":42})");
    // Ids are compared with case, so OVI is unknown where ovi is served.
    for (const std::string path : {"api/veltra/firmware/OVI", "api/veltra/firmware/OVI/install"}) {
        EXPECT_EQ(request("GET", path, "").status, 404) << path;
    }
    // An empty build date makes the whole info answer an error instead of an empty field.
    firmware->info.buildDate.clear();
    EXPECT_EQ(request("GET", "api/veltra/firmware/ovi", "").status, 500);
    EXPECT_EQ(request("GET", "api/veltra/firmware/ovi/update", "").status, 404);
    // The role header is required, else 400, but its value doesn't matter here: an unknown role
    // gets 404, not 403.
    EXPECT_EQ(request("POST", "api/veltra/firmware/any/update", "whoever").status, 404);
    EXPECT_EQ(request("POST", "api/veltra/firmware/any/update", "").status, 400);
}

TEST_F(FirmwareEndpoints, AnUploadOfOnePartBecomesTheBundleAndNothingElseDoes) {
    EXPECT_EQ(upload(multipartBody({{"anything", "bundle bytes"}}), "ovi", "EXPERT").status, 403);
    EXPECT_EQ(upload(multipartBody({{"anything", "bundle bytes"}}), "OVI").status, 404);
    // A wrong role and an unknown id are both refused before prepareUpload is called.
    EXPECT_EQ(firmware->prepares, 0);

    Answer answer = upload(multipartBody({{"anything", "bundle bytes"}}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"isRebootNecessary":false})");
    EXPECT_EQ(tree.read("/data/update/update.mender"), "bundle bytes");

    // Refused or broken uploads leave no bundle and no stray file.
    std::filesystem::remove(tree.path("/data/update/update.mender"));
    // Two parts and no part are both refused with 500; a part without its closing boundary and a
    // wrong or absent content type give 400.
    EXPECT_EQ(upload(multipartBody({{"a", "one"}, {"b", "two"}})).status, 500);
    EXPECT_EQ(upload("--XyZ--\r\n").status, 500);
    EXPECT_EQ(upload("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ncut off here").status, 400);
    EXPECT_EQ(request("POST", "api/veltra/firmware/ovi/upload", "ADMIN", "application/json", "{}").status, 400);
    EXPECT_EQ(request("POST", "api/veltra/firmware/ovi/upload", "ADMIN").status, 400);
    EXPECT_TRUE(std::filesystem::is_empty(tree.path("/data/update")));

    firmware->prepareResult = false;
    EXPECT_EQ(upload(multipartBody({{"anything", "x"}})).status, 500);
}

TEST_F(FirmwareEndpoints, AFailedWriteIsAnsweredWithoutAPathOfTheMachine) {
    // Files of this process may grow to 4 bytes only, so the staging file
    // cannot take the bundle.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    veltra::testing::LogCapture log;
    const Answer answer = upload(multipartBody({{"anything", "bundle bytes"}}));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("File too large"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find("/data/update"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find(tree.root()), std::string::npos) << answer.body;
    EXPECT_TRUE(log.contains("Update bundle file " + tree.path("/data/update/update.mender.upload") +
                             ": write: File too large"));
    EXPECT_FALSE(tree.exists("/data/update/update.mender"));
    EXPECT_FALSE(tree.exists("/data/update/update.mender.upload"));
}

TEST_F(FirmwareEndpoints, WhatStandsInTheStagingFilesPlaceIsReplacedNotFollowed) {
    tree.write("/data/elsewhere/keep", "kept");
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"a link to a file elsewhere",
         [&] { std::filesystem::create_symlink(tree.path("/data/elsewhere/keep"), tree.path("/data/update/update.mender.upload")); }},
        {"a dangling link",
         [&] { std::filesystem::create_symlink(tree.path("/data/elsewhere/new"), tree.path("/data/update/update.mender.upload")); }},
        {"a file left by a cut upload", [&] { tree.write("/data/update/update.mender.upload", "left over"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        const Answer answer = upload(multipartBody({{"anything", "bundle bytes"}}));
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(tree.read("/data/elsewhere/keep"), "kept");
        EXPECT_FALSE(tree.exists("/data/elsewhere/new"));
        EXPECT_FALSE(std::filesystem::is_symlink(tree.path("/data/update/update.mender")));
        EXPECT_EQ(tree.read("/data/update/update.mender"), "bundle bytes");
        EXPECT_FALSE(tree.exists("/data/update/update.mender.upload"));
    }
}

// A kill during an upload leaves the staging file; the next start removes it.
TEST(FirmwareControllerStart, RemovesTheStagingFileOfAnUploadThatDidNotEnd) {
    sysdecktest::TempTree tree;
    tree.write("/data/update/update.mender.upload", std::string(4096, 'x'));
    tree.write("/data/update/update.mender", "bundle");
    FirmwareController controller(std::make_shared<HeldFirmware>("/data/update/update.mender"));
    EXPECT_FALSE(tree.exists("/data/update/update.mender.upload"));
    EXPECT_EQ(tree.read("/data/update/update.mender"), "bundle") << "an uploaded bundle stays";
}

TEST_F(FirmwareEndpoints, OneUploadOrInstallAtATimeAndCancelAndProgressMeanwhile) {
    EXPECT_EQ(request("POST", "api/veltra/firmware/ovi/install", "ADMIN").status, 404);  // nothing uploaded
    ASSERT_EQ(upload(multipartBody({{"f", "bundle"}})).status, 200);

    // Sent from another thread, since the answer comes only after finishInstall.
    auto install = std::async(std::launch::async, [&] { return request("POST", "api/veltra/firmware/ovi/install", "ADMIN"); });
    // Polls until the handler is inside installUpdate; without this the next requests could
    // overtake the install. The time limit turns a missing install into a failed assertion.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!firmware->installing && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(firmware->installing);

    // A second install and an upload get 423 while one runs, but progress and cancel still answer,
    // so they must not depend on the same lock.
    EXPECT_EQ(request("POST", "api/veltra/firmware/ovi/install", "ADMIN").status, 423);
    EXPECT_EQ(upload(multipartBody({{"f", "other"}})).status, 423);
    EXPECT_EQ(request("GET", "api/veltra/firmware/ovi/install", "").status, 200);
    EXPECT_EQ(request("POST", "api/veltra/firmware/ovi/install/cancel", "ADMIN").status, 204);
    // A result of 0 gave 204 above; 3 and 2 both give 404.
    firmware->cancelResult = 3;
    EXPECT_EQ(request("POST", "api/veltra/firmware/ovi/install/cancel", "ADMIN").status, 404);
    firmware->cancelResult = 2;
    EXPECT_EQ(request("POST", "api/veltra/firmware/ovi/install/cancel", "ADMIN").status, 404);
    EXPECT_EQ(request("POST", "api/veltra/firmware/ovi/install/cancel", "admin").status, 403);

    firmware->finishInstall();
    const Answer installed = install.get();
    EXPECT_EQ(installed.status, 200);
    // Unlike an upload, a finished install reports that a reboot is necessary.
    EXPECT_EQ(installed.body, R"({"isRebootNecessary":true})");
    // The lock is free again.
    EXPECT_EQ(upload(multipartBody({{"f", "next"}})).status, 200);
}

// On an image without an update mechanism every firmware endpoint answers
// consistently, with sysdeck's own version.
TEST(FirmwareEndpointsWithoutUpdater, TheNoOpBackEndRefusesUploadsAndInstalls) {
    sysdecktest::TempTree tree;
    ApiServer::Dependencies dependencies;
    dependencies.settings = std::make_shared<PlaceholderSettingsService>("test");
    dependencies.firmware = std::make_shared<FirmwareServiceNoop>();
    ApiServer server(ApiAddress{"127.0.0.1", 0}, std::move(dependencies));
    ASSERT_TRUE(server.start());
    auto port = server.waitUntilListening(20s);
    ASSERT_TRUE(port);
    auto send = [&](const std::string& method, const std::string& path, const std::string& extra = "") {
        return parse(sysdecktest::rawExchange(*port, method + " /" + path +
                                                         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                         "X-ROLE: ADMIN\r\n" + extra + "Content-Length: 0\r\n\r\n"));
    };
    EXPECT_EQ(send("GET", "api/veltra/firmware").body, R"x([{"firmwareId":"noop","description":"QEVO noop firmware (does nothing)"}])x");
    EXPECT_EQ(send("GET", "api/veltra/firmware/noop").body,
              R"({"firmwareVersion":")" + buildinfo::getVersion() + R"(","buildDate":")" +
                  buildinfo::getBuildTimestamp() + R"(","rebootNecessary":false})");
    EXPECT_EQ(send("POST", "api/veltra/firmware/noop/upload", "Content-Type: multipart/form-data; boundary=XyZ\r\n").status,
              500);
    EXPECT_EQ(send("POST", "api/veltra/firmware/noop/install").status, 404);
    EXPECT_EQ(send("POST", "api/veltra/firmware/noop/install/cancel").status, 404);
    EXPECT_EQ(send("GET", "api/veltra/firmware/noop/install").body, R"({"progress":0})");
    EXPECT_FALSE(std::filesystem::exists("/tmp/unsupported-dummy-update-bundle"));
    server.join();
}

}  // namespace
}  // namespace veltra::qevo
