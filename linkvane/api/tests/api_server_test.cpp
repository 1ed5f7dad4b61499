#include "linkvane/api/ApiServer.h"

#include "common/testing/RawHttp.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

namespace {

using namespace veltra::qevo;
using namespace std::chrono_literals;

const std::string kAdmin = "X-ROLE: ADMIN\r\n";

using veltra::testing::TempDir;

class ApiServerTest : public ::testing::Test {
protected:
    ApiServer::Dependencies dependencies() {
        ApiServer::Dependencies deps;
        deps.identityFile = (dir.path() / "device.json").string();
        // The extra route goes through the same role check as the built-in ones. Its handler
        // counts itself in `held` and wakes the test, then waits; the wait gives up the mutex, so
        // further handlers can enter.
        deps.extraEndpoints = [this](http::Router& router) {
            router.add("GET", "test/slow", "slow", [this](http::Request&) {
                std::unique_lock lock(mutex);
                ++held;
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
                return http::Response::noContent();
            });
        };
        return deps;
    }

    // Port 0 is replaced by the port the system chose, which the tests use for their requests.
    void startServer() {
        server = std::make_unique<ApiServer>(ApiAddress{"127.0.0.1", 0}, dependencies());
        ASSERT_TRUE(server->start());
        auto listening = server->waitUntilListening(5s);
        ASSERT_TRUE(listening);
        port = *listening;
    }

    // Also covers tests that stop halfway: a handler still waiting would hold up the join. The
    // join has to happen here, because `server` is declared before `mutex` and `changed` and would
    // be destroyed after them.
    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
        if (server) {
            server->join();
        }
    }

    void writeIdentity(const std::string& text) { std::ofstream(dir.path() / "device.json") << text; }

    TempDir dir;
    std::unique_ptr<ApiServer> server;
    int port = 0;
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool release = false;
};

TEST_F(ApiServerTest, RoleCheckComesBeforeRoutingAndAcceptsExactlyAdminOrExpert) {
    startServer();
    const std::string refusal = R"({"code": 150, "message": "Permission denied"})";
    struct Case {
        std::string method;
        std::string path;
        std::string headers;
        int status;
    };
    // The role name must match in upper case and in full, while the header name may have any case.
    // Unknown or malformed paths answer 403 without a role, so a caller learns nothing about which
    // routes exist.
    const Case cases[] = {
        {"GET", "/qevo/v1/gateway/capabilities", "", 403},
        {"GET", "/qevo/v1/gateway/capabilities", "X-ROLE: admin\r\n", 403},
        {"GET", "/qevo/v1/gateway/capabilities", "X-ROLE: USER\r\n", 403},
        {"GET", "/qevo/v1/gateway/capabilities", "X-ROLE: ADMINX\r\n", 403},
        {"GET", "/qevo/v1/gateway/capabilities", "X-ROLE:\r\n", 403},
        {"GET", "/qevo/v1/gateway/capabilities", kAdmin, 200},
        {"GET", "/qevo/v1/gateway/capabilities", "x-role: EXPERT\r\n", 200},
        {"GET", "/nowhere", "", 403},
        {"GET", "/qevo/v1/masters/abc/ports", "", 403},
        // The identification is readable without a role, in exactly these two spellings.
        {"GET", "/qevo/v1/gateway/identification", "", 301},
        {"GET", "/qevo/v1/gateway/identification/", "", 301},
        {"GET", "/qevo/v1/gateway/identification?x=1", "", 403},
        {"GET", "/qevo/v1/gateway/identification//", "", 403},
        {"POST", "/qevo/v1/gateway/identification", "", 403},
    };
    for (const auto& c : cases) {
        auto reply = rawhttp::request(port, c.method, c.path, "", c.headers);
        // No identity file exists here, so an identification request that passes the role check
        // ends in a 404 with error code 301. Mapping that to 301 keeps it apart from the 404 of an
        // unknown path.
        int status = reply.status == 404 && reply.body.find("\"code\":301") != std::string::npos ? 301 : reply.status;
        EXPECT_EQ(status, c.status) << c.method << " " << c.path << " " << c.headers;
        if (c.status == 403) {
            EXPECT_EQ(reply.body, refusal);
            EXPECT_EQ(reply.headers.count("content-type"), 0u);
        }
    }
}

TEST_F(ApiServerTest, UnknownPathsGetTheFrameworkNotFoundText) {
    startServer();
    auto reply = rawhttp::get(port, "/qevo/v1/nothing", kAdmin);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body,
              "server=veltra-http/1.0\ncode=404\ndescription=Not Found\n"
              "message=No mapping for HTTP-method: 'GET', URL: '/qevo/v1/nothing'\n");
    // A known path with the wrong method is a 404 as well, not a 405.
    EXPECT_EQ(rawhttp::request(port, "PUT", "/qevo/v1/gateway/capabilities", "", kAdmin).status, 404);
}

TEST_F(ApiServerTest, GatewayIdentificationReadsTheIdentityFileAsItIsNow) {
    startServer();
    auto identification = [&](const std::string& path = "/qevo/v1/gateway/identification") {
        return rawhttp::get(port, path, kAdmin);
    };
    auto missing = identification();
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"code":301,"message":"Resource not found"})");

    const std::string empty = R"({"macAddress":"","serialNumber":"","productId":"","vendorName":"","productName":"",)"
                              R"("hardwareRevision":"","firmwareRevision":"","productInstanceUri":""})";
    // The server is already running when the file is written, so each round shows that the file is
    // read per request. Text that is no single JSON object counts as an empty identity, not as an
    // error.
    for (const char* text : {"{}", "not json", "[1,2]", "{} trailing"}) {
        writeIdentity(text);
        auto reply = identification();
        EXPECT_EQ(reply.status, 200) << text;
        EXPECT_EQ(reply.body, empty) << text;
    }
    // The MAC address comes from macAddress1 and not from macAddress. The number 7 is no string,
    // so serialNumber stays empty, the unknown key x is dropped, and the slash in GW/1 comes out
    // escaped.
    writeIdentity(R"({"macAddress":"aa","macAddress1":"00:11","serialNumber":7,"productName":"GW/1","x":1})");
    // Doubled and trailing slashes in the path lead to the same endpoint.
    auto reply = identification("//qevo/v1//gateway/identification/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"macAddress":"00:11","serialNumber":"","productId":"","vendorName":"",)"
                          R"("productName":"GW\/1","hardwareRevision":"","firmwareRevision":"","productInstanceUri":""})");

    auto capabilities = rawhttp::get(port, "/qevo/v1/gateway/capabilities", kAdmin);
    EXPECT_EQ(capabilities.body, R"({"ioddSupported":true,"mqttSupported":true})");
    EXPECT_EQ(capabilities.headers["content-type"], "application/json");
}

TEST_F(ApiServerTest, HeldRequestsDoNotDelayOthersAndJoinIsPrompt) {
    startServer();
    std::vector<std::future<int>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::async(std::launch::async, [&] { return rawhttp::get(port, "/test/slow", kAdmin).status; }));
    }
    {
        std::unique_lock lock(mutex);
        // Reaching 20 means that all the slow handlers are inside at the same moment, so the next
        // request really competes with them.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held == 20; }));
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rawhttp::get(port, "/qevo/v1/gateway/capabilities", kAdmin).status, 200);
    auto took = std::chrono::steady_clock::now() - started;
    RecordProperty("answer_while_20_held_us",
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    {
        // Changing the flag under the mutex keeps a handler from missing the wake-up between its
        // check and its wait.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    for (auto& f : slow) {
        EXPECT_EQ(f.get(), 204);
    }

    started = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->join());
    // The join is timed after the held requests have ended, so it measures the server's own
    // shutdown.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 600ms);
}

TEST_F(ApiServerTest, StartsOnceJoinsRightAfterStartAndServesAgainAfterJoin) {
    startServer();
    // A second start while running is refused, and after a join the same object can start again.
    EXPECT_FALSE(server->start());
    EXPECT_TRUE(server->join());
    EXPECT_TRUE(server->start());
    EXPECT_TRUE(server->join());  // right after start, maybe before the server exists

    // A new server takes the port the first one used, then takes it again after its own join,
    // which shows that join gives the port back.
    auto samePort = std::make_unique<ApiServer>(ApiAddress{"127.0.0.1", static_cast<std::uint16_t>(port)},
                                                dependencies());
    ASSERT_TRUE(samePort->start());
    ASSERT_EQ(samePort->waitUntilListening(5s), port);
    EXPECT_EQ(rawhttp::get(port, "/qevo/v1/gateway/capabilities", kAdmin).status, 200);
    EXPECT_TRUE(samePort->join());
    ASSERT_TRUE(samePort->start());
    ASSERT_EQ(samePort->waitUntilListening(5s), port);
    EXPECT_EQ(rawhttp::get(port, "/qevo/v1/gateway/capabilities", kAdmin).status, 200);
    samePort->join();
}

TEST_F(ApiServerTest, AnAddressThatCannotBeBoundIsReportedNotFatal) {
    startServer();
    ApiServer second(ApiAddress{"127.0.0.1", static_cast<std::uint16_t>(port)}, dependencies());
    // Binding happens after start has returned true, so the failure shows as an empty result from
    // waitUntilListening; join still succeeds.
    ASSERT_TRUE(second.start());
    EXPECT_FALSE(second.waitUntilListening(5s));
    EXPECT_TRUE(second.join());
    // The address is from a block reserved for documentation, so this machine should have no
    // interface with it.
    ApiServer foreign(ApiAddress{"203.0.113.9", 8013}, dependencies());
    ASSERT_TRUE(foreign.start());
    EXPECT_FALSE(foreign.waitUntilListening(5s));
    EXPECT_TRUE(foreign.join());
    EXPECT_EQ(rawhttp::get(port, "/qevo/v1/gateway/capabilities", kAdmin).status, 200);
}

}  // namespace
