/*
 * Two fixtures each start a real ApiServer on the loopback address and drive it over HTTP,
 * comparing status codes and mostly exact response bodies. The first serves licence files from a
 * temporary root tree with the placeholder settings back-end. The second plugs in a recording
 * back-end, so a test can steer what it answers and also check which requests got through to it.
 * The order in SetUp matters: the server must be listening before its port is known, and the
 * client needs that port.
 */
#include "sysdeck/api/ApiServer.h"
#include "sysdeck/firmware/FirmwareServices.h"
#include "sysdeck/settings/PlaceholderSettingsService.h"
#include "sysdeck/tests/support/HttpClient.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <atomic>

namespace veltra::qevo {
namespace {

using namespace std::chrono_literals;

class InfoEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        // Name and version are expected to come from the file name, split at the last hyphen:
        // zlib-1.2.13 gives zlib and 1.2.13, while zlib-extra-2.0 gives zlib-extra and 2.0. The
        // angle brackets in the text serve the HTML escaping check.
        tree.write("/usr/share/licenses/zlib/zlib-1.2.13", "zlib <licence>");
        // A second directory whose entry is expected in the answer for component zlib as well.
        tree.write("/usr/share/licenses/zlib_master/zlib-extra-2.0", "extra");
        // Without a hyphen there is no name and version to split, so "only" must count as not
        // found although its directory exists.
        tree.write("/usr/share/licenses/only/README", "no hyphen");
        ApiServer::Dependencies dependencies;
        dependencies.settings = std::make_shared<PlaceholderSettingsService>("test");
        dependencies.firmware = std::make_shared<FirmwareServiceNoop>();
        // Port 0 lets the system pick a free port; waitUntilListening returns the number actually
        // bound.
        server = std::make_unique<ApiServer>(ApiAddress{"127.0.0.1", 0}, std::move(dependencies));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test uses a null
        // client. TearDown still runs, and server has been created by then.
        ASSERT_TRUE(server->start());
        auto listening = server->waitUntilListening(20s);
        ASSERT_TRUE(listening);
        client = std::make_unique<sysdecktest::HttpClient>("127.0.0.1", *listening);
    }
    void TearDown() override { server->join(); }

    // An empty role leaves the X-ROLE header out instead of sending an empty value.
    sysdecktest::Answer get(const std::string& path, const std::string& role = "") {
        sysdecktest::HttpClient::HeaderList headers;
        if (!role.empty()) headers.emplace_back("X-ROLE", role);
        return client->send("GET", path, "", headers);
    }

    // Declared first and so destroyed last: the files outlive the server that reads them.
    sysdecktest::TempTree tree;
    std::unique_ptr<ApiServer> server;
    std::unique_ptr<sysdecktest::HttpClient> client;
};

TEST_F(InfoEndpoints, DiscoveryAnswersItsConstantsWhateverTheRoleOrQuery) {
    for (const std::string role : {"", "nobody"}) {
        EXPECT_EQ(get("/api/veltra/apis?x=1", role).body,
                  R"x([{"apiId":"veltraRestApiV2","protocol":"REST","version":"2.0.1","description":)x"
                  R"x("Current version of the REST API (containing breaking changes compared to version 1)"}])x");
        // Bodies are compared byte for byte, so the key order and the escaped slash \/ are part of
        // what clients are promised.
        EXPECT_EQ(get("/api/veltra/documents", role).body,
                  R"([{"category":"MANUAL","url":"https:\/\/docs.veltra.example\/qevo","title":"QEVO User Documentation","origin":"ONLINE"}])");
        EXPECT_EQ(get("/api/veltra/capabilities", role).body, R"({"ports":{"iolink":4,"rfid":0}})");
    }
}

TEST_F(InfoEndpoints, LicencesAsJsonAndAsAPageWithTheirRefusals) {
    EXPECT_EQ(get("/veltra/v1/licenseInfo").status, 200);
    const std::string json =
        R"({"licenses":[{"license_name":"zlib","license_version":"1.2.13","license_text":"zlib <licence>"},)"
        R"({"license_name":"zlib-extra","license_version":"2.0","license_text":"extra"}]})";
    EXPECT_EQ(get("/veltra/v1/licenseInfo/zlib").body, json);
    // The format parameter defaults to json, hence the same body as without it.
    EXPECT_EQ(get("/veltra/v1/licenseInfo/zlib?format=json").body, json);

    const auto page = get("/veltra/v1/licenseInfo/zlib?format=html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "");
    // Only fragments of the page are checked, so its surrounding markup may change, but the
    // licence text must stay escaped.
    EXPECT_NE(page.body.find("<pre><code>zlib &lt;licence&gt;</code></pre>"), std::string::npos);
    EXPECT_TRUE(page.body.ends_with("</body></html>\n"));

    // The component does not exist, yet 400 is expected and not 404: the format is judged before
    // the lookup. Its value is case-sensitive, and an empty one is refused, not taken as the
    // default.
    for (const std::string query : {"?format=JSON", "?format=xml", "?format="}) {
        EXPECT_EQ(get("/veltra/v1/licenseInfo/missing" + query).status, 400) << query;
    }
    for (const std::string component : {"missing", "only", "with.dot", "..", "%2e%2e"}) {
        EXPECT_EQ(get("/veltra/v1/licenseInfo/" + component).status, 404) << component;
        EXPECT_EQ(get("/veltra/v1/licenseInfo/" + component + "?format=html").status, 404) << component;
    }
}

}  // namespace
}  // namespace veltra::qevo

namespace veltra::qevo {
namespace {

// A back-end that answers the identity and records what the system endpoints ask of it.
class RecordingSettings : public PlaceholderSettingsService {
public:
    RecordingSettings() : PlaceholderSettingsService("RecordingSettings") {}
    // Counts the call even when it then reports failure, so a request refused earlier, which
    // leaves the counter alone, can be told from one the back-end failed.
    bool reboot() override {
        ++reboots;
        return actionsStart;
    }
    bool shutdown() override {
        ++shutdowns;
        return actionsStart;
    }
    SysInfo getSysInfo() override { return {"", "", hostName}; }
    // Records the name before judging it, so names also holds the rejected ones.
    bool setSysInfo(const std::string& name) override {
        names.push_back(name);
        return name.find('_') == std::string::npos;
    }
    // The last value appears in no expected answer; if it slipped into the identification JSON,
    // the exact comparison would fail.
    DeviceIdentity getDeviceIdentification() override {
        return {"VELTRA GmbH", "https://www.veltra.example", "KTQ RX-PL-00731-05", "KTQ417X",
                "https://products.veltra.example/x", "QEVO Base Unit", "0123abcd", "1.0", "unused"};
    }
    std::atomic<int> reboots{0}, shutdowns{0};
    bool actionsStart = true;
    std::string hostName = "gateway-1";
    std::vector<std::string> names;
};

class SystemEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_shared<RecordingSettings>();
        ApiServer::Dependencies dependencies;
        // Copied, not moved: the fixture keeps its own handle to change the back-end's answers and
        // read its records while the server uses it.
        dependencies.settings = settings;
        dependencies.firmware = std::make_shared<FirmwareServiceNoop>();
        server = std::make_unique<ApiServer>(ApiAddress{"127.0.0.1", 0}, std::move(dependencies));
        ASSERT_TRUE(server->start());
        auto listening = server->waitUntilListening(20s);
        ASSERT_TRUE(listening);
        client = std::make_unique<sysdecktest::HttpClient>("127.0.0.1", *listening);
    }
    void TearDown() override { server->join(); }
    sysdecktest::Answer send(const std::string& method, const std::string& path, const std::string& body = "",
                             const std::string& role = "") {
        sysdecktest::HttpClient::HeaderList headers;
        if (!role.empty()) headers.emplace_back("X-ROLE", role);
        return client->send(method, path, body, headers);
    }

    std::shared_ptr<RecordingSettings> settings;
    std::unique_ptr<ApiServer> server;
    std::unique_ptr<sysdecktest::HttpClient> client;
};

TEST_F(SystemEndpoints, RebootAndShutdownTakeAdminOrExpertAndTheGetsAnswerConstants) {
    EXPECT_EQ(send("POST", "/api/veltra/reboot", "", "EXPERT").status, 204);
    EXPECT_EQ(send("POST", "/api/veltra/shutdown", "", "ADMIN").status, 204);
    // Role names are matched with their case, so expert and Admin are refused just like USER.
    for (const std::string role : {"expert", "Admin", "USER"}) {
        EXPECT_EQ(send("POST", "/api/veltra/shutdown", "", role).status, 403) << role;
    }
    // Still one each: the three refused requests never reached the back-end.
    EXPECT_EQ(settings->reboots, 1);
    EXPECT_EQ(settings->shutdowns, 1);
    settings->actionsStart = false;
    // The role is allowed here; the 403 comes from reboot() returning false, and the body must
    // carry 1150.
    const auto failed = send("POST", "/api/veltra/reboot", "", "ADMIN");
    EXPECT_EQ(failed.status, 403);
    EXPECT_NE(failed.body.find("1150"), std::string::npos);
    // Stays false although two reboots were asked for above: the answer is a constant, not a
    // state.
    EXPECT_EQ(send("GET", "/api/veltra/reboot").body, R"({"isRebootRequested":false})");
    EXPECT_EQ(send("GET", "/api/veltra/shutdown").body, R"({"isShutdownRequested":false})");
    EXPECT_EQ(send("GET", "/api/veltra/status").body, "{}");
}

TEST_F(SystemEndpoints, IdentificationAndHostName) {
    EXPECT_EQ(send("GET", "/api/veltra/identification").body,
              R"({"vendorName":"VELTRA GmbH","vendorUrl":"https:\/\/www.veltra.example","productName":"KTQ RX-PL-00731-05",)"
              R"("productId":"KTQ417X","productInstanceUri":"https:\/\/products.veltra.example\/x","deviceClass":"QEVO Base Unit",)"
              R"("serialNumber":"0123abcd","hardwareRevision":"1.0","hostName":"gateway-1"})");
    EXPECT_EQ(send("GET", "/api/veltra/identification/configuration").body,
              R"({"hostName":"gateway-1","contact":"","location":""})");
    // An empty host name turns the same request into a 500, while the empty contact and location
    // above were answered normally.
    settings->hostName.clear();
    EXPECT_EQ(send("GET", "/api/veltra/identification/configuration").status, 500);

    const std::string path = "/api/veltra/identification/configuration";
    EXPECT_EQ(send("PUT", path, R"({"hostName":"gw-2","contact":"me"})", "ADMIN").status, 204);
    // EXPERT may reboot the device but not rename it.
    EXPECT_EQ(send("PUT", path, R"({"hostName":"gw-2"})", "EXPERT").status, 403);
    // A missing and an empty host name are refused before the back-end is asked; bad_name gets its
    // 400 because setSysInfo returns false.
    EXPECT_EQ(send("PUT", path, R"({"contact":"me","location":"here"})", "ADMIN").status, 400);
    EXPECT_EQ(send("PUT", path, R"({"hostName":""})", "ADMIN").status, 400);
    EXPECT_EQ(send("PUT", path, R"({"hostName":"bad_name"})", "ADMIN").status, 400);
    // Of the five PUT requests only two got as far as the back-end.
    EXPECT_EQ(settings->names, (std::vector<std::string>{"gw-2", "bad_name"}));
}

}  // namespace
}  // namespace veltra::qevo
