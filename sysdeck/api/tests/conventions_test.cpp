// The request conventions over HTTP against the real server, with test
// endpoints registered the way the endpoint families register theirs.

#include "sysdeck/api/ApiServer.h"
#include "sysdeck/api/ControllerSupport.h"
#include "sysdeck/api/ErrorTable.h"
#include "sysdeck/firmware/FirmwareServices.h"
#include "sysdeck/settings/PlaceholderSettingsService.h"
#include "sysdeck/settings/SettingsServiceYocto.h"
#include "common/testing/LogCapture.h"
#include "sysdeck/tests/support/HttpClient.h"

#include <gtest/gtest.h>

#include <atomic>

namespace veltra::qevo {
namespace {

using namespace std::chrono_literals;

// Nested inside TestDto, to show that extra keys and wrong types are handled below the top level
// as well.
struct InnerDto {
    static constexpr std::string_view typeName = "InnerDto";
    http::Nullable<std::int32_t> number;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("number", self.number);
    }
};

struct TestDto {
    static constexpr std::string_view typeName = "TestDto";
    http::Nullable<std::string> name;
    http::Nullable<bool> enabled;
    http::Nullable<InnerDto> inner;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("name", self.name);
        visit("enabled", self.enabled);
        visit("inner", self.inner);
    }
};

// Routes are written without the leading slash; send and the tests put it in front of the request
// path.
const std::string kDtoRoute = "api/veltra/test/dto";
const std::string kPowerRoute = "api/veltra/test/power";
const std::string kPathRoute = "veltra/v1/test/{componentName}";
// Has no placeholder although its handler asks for componentName, which brings out the answer for
// a missing path parameter.
const std::string kBrokenPathRoute = "veltra/v1/test-without-variable";
const std::string kEmptyRoute = "api/veltra/test/empty";

// Starts a real server on a free local port for each test, with test handlers added through
// extraEndpoints. bodyRuns counts the PUT and POST handler runs that got past the role check, so a
// test can prove that a refused request had no effect.
class Conventions : public ::testing::Test {
protected:
    void SetUp() override {
        ApiServer::Dependencies dependencies;
        dependencies.settings = std::make_shared<PlaceholderSettingsService>("test");
        dependencies.firmware = std::make_shared<FirmwareServiceNoop>();
        dependencies.extraEndpoints = [this](http::Router& router) {
            router.add("PUT", kDtoRoute, "putTest",
                       withBodyAndRole<TestDto>("testDto", [this](TestDto dto, const std::string& role) {
                           // The role is checked before the log line and the counter, so a refused
                           // request leaves no trace in either.
                           if (auto refused = checkRole(role, {kRoleAdmin})) {
                               return *refused;
                           }
                           logRequestDto("PUT test = '{}'", dto);
                           ++bodyRuns;
                           return jsonAnswer(dto);
                       }));
            router.add("POST", kPowerRoute, "postPower", withRole([this](const std::string& role) {
                           // Two roles are allowed here, against one on the DTO route.
                           if (auto refused = checkRole(role, {kRoleAdmin, kRoleExpert})) {
                               return *refused;
                           }
                           ++bodyRuns;
                           return http::Response::noContent();
                       }));
            auto pathBody = [](const std::string& name, const std::multimap<std::string, std::string>& query) {
                std::string text = name;
                // The multimap iterates in key order, so the text follows the keys and not their
                // order in the URL.
                for (const auto& [key, value] : query) text += " " + key + "=" + value;
                return http::Response::withBody(200, text, "text/plain");
            };
            router.add("GET", kPathRoute, "getPath", withPathAndQuery("componentName", pathBody));
            router.add("GET", kBrokenPathRoute, "getBrokenPath", withPathAndQuery("componentName", pathBody));
            router.add("GET", kEmptyRoute, "getEmpty", [](http::Request&) { return jsonAnswer(TestDto{}); });
        };
        // Port 0 lets the system pick a free port; waitUntilListening then gives the real one,
        // which the client needs.
        server = std::make_unique<ApiServer>(ApiAddress{"127.0.0.1", 0}, std::move(dependencies));
        ASSERT_TRUE(server->start());
        auto listening = server->waitUntilListening(20s);
        ASSERT_TRUE(listening);
        port = *listening;
        client = std::make_unique<sysdecktest::HttpClient>("127.0.0.1", port);
    }
    void TearDown() override {
        // Joined while the members that the handlers reach through this still exist. The check
        // covers a SetUp that ended before server was made.
        if (server) server->join();
    }

    // No role means no X-ROLE header at all, which is a different case from a header with a wrong
    // value.
    sysdecktest::Answer send(const std::string& method, const std::string& route, const std::string& body,
                             std::optional<std::string> role) {
        sysdecktest::HttpClient::HeaderList headers;
        if (role) headers.emplace_back("X-ROLE", *role);
        return client->send(method, "/" + route, body, headers);
    }

    // Declared before server, so it is built first and destroyed last and can capture during the
    // server's whole life.
    veltra::testing::LogCapture log;
    // Atomic because the handlers run on a server thread while the test thread reads it.
    std::atomic<int> bodyRuns{0};
    std::unique_ptr<ApiServer> server;
    std::unique_ptr<sysdecktest::HttpClient> client;
    std::uint16_t port = 0;
};

// The framework's own plain-text refusal.
void expectFrameworkAnswer(const sysdecktest::Answer& answer, int status, const std::string& message) {
    EXPECT_EQ(answer.status, status);
    // The trailing line break pins the end of the line: code=400 would otherwise match code=4001
    // too.
    EXPECT_NE(answer.body.find("code=" + std::to_string(status) + "\n"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("message=" + message + "\n"), std::string::npos) << answer.body;
}

TEST_F(Conventions, AValidBodyWithTheRightRoleRunsTheBodyAndLogsTheDtoWithNulls) {
    const auto answer =
        send("PUT", kDtoRoute, R"({"name":"gw","extra":{"deep":[1,2]},"inner":{"number":7,"x":1}})", "ADMIN");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"name":"gw","inner":{"number":7}})");  // compact, nulls and extra keys left out
    EXPECT_EQ(bodyRuns, 1);
    // The unsent enabled shows as null in the log but is left out of the answer; the unknown keys
    // appear in neither.
    EXPECT_TRUE(log.contains(R"(PUT test = '{"name":"gw","enabled":null,"inner":{"number":7}}')"));
}

TEST_F(Conventions, MissingRoleHeaderIsRefusedByTheFramework) {
    expectFrameworkAnswer(send("PUT", kDtoRoute, R"({"name":"gw"})", std::nullopt), 400,
                          "Missing HEADER parameter 'X-ROLE'");
    expectFrameworkAnswer(send("POST", kPowerRoute, "", std::nullopt), 400, "Missing HEADER parameter 'X-ROLE'");
    EXPECT_EQ(bodyRuns, 0);
}

TEST_F(Conventions, AWrongRoleGetsPermissionDeniedAndNothingElseHappens) {
    // Roles are compared whole and with case: admin, a longer word that starts with ADMIN and a
    // doubled value all fail.
    for (const std::string role : {"EXPERT", "admin", "USER", "ADMINISTRATOR", "ADMIN,ADMIN"}) {
        const auto answer = send("PUT", kDtoRoute, R"({"name":"gw"})", role);
        EXPECT_EQ(answer.status, 403) << role;
        EXPECT_EQ(answer.body, R"({"code":1150,"message":"Permission denied"})");
        EXPECT_EQ(answer.contentType, "application/json");
    }
    // EXPERT is allowed on this route, so expert fails by its case alone.
    for (const std::string role : {"admin", "expert"}) {
        EXPECT_EQ(send("POST", kPowerRoute, "", role).status, 403) << role;
    }
    // An empty value never passes. The HTTP layer's parser drops header
    // lines without a value, so it reaches the endpoint as a missing header.
    const std::string empty = sysdecktest::rawExchange(
        port, "PUT /" + kDtoRoute +
                  " HTTP/1.1\r\nHost: x\r\nX-ROLE:\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                  "Connection: close\r\n\r\n{}");
    EXPECT_TRUE(empty.substr(0, 12) == "HTTP/1.1 403" || empty.substr(0, 12) == "HTTP/1.1 400") << empty;
    EXPECT_EQ(bodyRuns, 0);
    EXPECT_FALSE(log.contains("PUT test"));
    // The counter is still 0 here, so the two accepted calls must bring it to exactly 2.
    EXPECT_EQ(send("POST", kPowerRoute, "", "EXPERT").status, 204);
    const auto admin = send("POST", kPowerRoute, "", "ADMIN");
    EXPECT_EQ(admin.status, 204);
    EXPECT_EQ(admin.body, "");
    EXPECT_EQ(bodyRuns, 2);
}

TEST_F(Conventions, ANullBodyIsMissingTheBodyParameter) {
    expectFrameworkAnswer(send("PUT", kDtoRoute, "null", "ADMIN"), 400, "Missing valid body parameter 'testDto'");
    // Without a role the answer still names the body: the body is checked before the header.
    expectFrameworkAnswer(send("PUT", kDtoRoute, "null", std::nullopt), 400,
                          "Missing valid body parameter 'testDto'");
    EXPECT_EQ(bodyRuns, 0);
}

TEST_F(Conventions, AnUnparsableBodyIsRefusedBeforeTheHeaderIsLookedAt) {
    // In order: empty, no JSON, an array, a number, three wrong field types, one of them nested,
    // and an object without its closing brace.
    for (const std::string body : {"", "not json", "[1,2]", "42", R"({"name":5})", R"({"enabled":"yes"})",
                                   R"({"inner":{"number":"7"}})", R"({"name":"gw")"}) {
        const auto withoutRole = send("PUT", kDtoRoute, body, std::nullopt);
        EXPECT_EQ(withoutRole.status, 500) << body;
        // An answer that doesn't name the header shows that parsing failed first.
        EXPECT_EQ(withoutRole.body.find("X-ROLE"), std::string::npos) << body;
        EXPECT_EQ(send("PUT", kDtoRoute, body, "ADMIN").status, 500) << body;
    }
    EXPECT_EQ(bodyRuns, 0);
}

TEST_F(Conventions, PathParameterAndQueryReachTheBody) {
    const auto answer = client->send("GET", "/veltra/v1/test/busybox?format=html&x=1");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "busybox format=html x=1");
    expectFrameworkAnswer(client->send("GET", "/" + kBrokenPathRoute), 400, "Missing PATH parameter 'componentName'");
}

TEST_F(Conventions, UnknownRoutesAndMethodsAreTheFrameworks404) {
    // A known path with the wrong method is 404 too, not 405.
    EXPECT_EQ(client->send("POST", "/" + kEmptyRoute).status, 404);
    EXPECT_EQ(client->send("GET", "/api/veltra/nothing").status, 404);
    const auto empty = client->send("GET", "/" + kEmptyRoute);
    EXPECT_EQ(empty.status, 200);
    // All members are null and nulls are left out, which leaves an empty object.
    EXPECT_EQ(empty.body, "{}");
}

TEST(ApiServer, SecondStartIsRefusedAndJoinStopsServing) {
    veltra::testing::LogCapture log;
    ApiServer::Dependencies dependencies;
    dependencies.settings = std::make_shared<SettingsServiceYocto>();
    dependencies.firmware = std::make_shared<FirmwareServiceNoop>();
    ApiServer server(ApiAddress{"127.0.0.1", 0}, dependencies);
    EXPECT_TRUE(server.join());  // nothing started: returns at once
    ASSERT_TRUE(server.start());
    // Refused because the server is already started; the first start stays in force and goes on to
    // listen.
    EXPECT_FALSE(server.start());
    auto port = server.waitUntilListening(20s);
    ASSERT_TRUE(port);
    EXPECT_TRUE(log.contains("Service running on port " + std::to_string(*port)));
    EXPECT_TRUE(server.join());
    // Exactly one line after two joins, so the early join on the idle server must not write it.
    EXPECT_EQ(log.count("Stopping API server..."), 1u);
    sysdecktest::HttpClient client("127.0.0.1", *port);
    // Status 0 means that no HTTP answer came: the port is no longer served.
    EXPECT_EQ(client.send("GET", "/api/veltra/time").status, 0);
}

// Joins without waiting for the listening state, so the stop can arrive while the server is still
// coming up. Five rounds give the threads a chance at different timings; a lost stop would show as
// a hang.
TEST(ApiServer, AJoinRightAfterStartEndsBothThreads) {
    ApiServer::Dependencies dependencies;
    dependencies.settings = std::make_shared<SettingsServiceYocto>();
    dependencies.firmware = std::make_shared<FirmwareServiceNoop>();
    for (int i = 0; i < 5; ++i) {
        ApiServer server(ApiAddress{"127.0.0.1", 0}, dependencies);
        ASSERT_TRUE(server.start());
        EXPECT_TRUE(server.join());
    }
}

}  // namespace
}  // namespace veltra::qevo
