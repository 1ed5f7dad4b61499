#include "sysdeck/api/ApiServer.h"
#include "sysdeck/api/FirmwareServices.h"
#include "sysdeck/settings/PlaceholderSettingsService.h"
#include "sysdeck/tests/support/HttpClient.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

namespace veltra::qevo {
namespace {

using namespace std::chrono_literals;

class InfoEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        tree.write("/usr/share/licenses/zlib/zlib-1.2.13", "zlib <licence>");
        tree.write("/usr/share/licenses/zlib_master/zlib-extra-2.0", "extra");
        tree.write("/usr/share/licenses/only/README", "no hyphen");
        ApiServer::Dependencies dependencies;
        dependencies.settings = std::make_shared<SettingsServiceDebian>();
        dependencies.firmware = std::make_shared<FirmwareServiceNoop>();
        server = std::make_unique<ApiServer>(ApiAddress{"127.0.0.1", 0}, std::move(dependencies));
        ASSERT_TRUE(server->start());
        auto listening = server->waitUntilListening(20s);
        ASSERT_TRUE(listening);
        client = std::make_unique<sysdecktest::HttpClient>("127.0.0.1", *listening);
    }
    void TearDown() override { server->join(); }

    sysdecktest::Answer get(const std::string& path, const std::string& role = "") {
        sysdecktest::HttpClient::HeaderList headers;
        if (!role.empty()) headers.emplace_back("X-ROLE", role);
        return client->send("GET", path, "", headers);
    }

    sysdecktest::TempTree tree;
    std::unique_ptr<ApiServer> server;
    std::unique_ptr<sysdecktest::HttpClient> client;
};

TEST_F(InfoEndpoints, DiscoveryAnswersItsConstantsWhateverTheRoleOrQuery) {
    for (const std::string role : {"", "nobody"}) {
        EXPECT_EQ(get("/api/veltra/apis?x=1", role).body,
                  R"x([{"apiId":"veltraRestApiV2","protocol":"REST","version":"2.0.1","description":)x"
                  R"x("Current version of the REST API (containing breaking changes compared to version 1)"}])x");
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
    EXPECT_EQ(get("/veltra/v1/licenseInfo/zlib?format=json").body, json);

    const auto page = get("/veltra/v1/licenseInfo/zlib?format=html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "");
    EXPECT_NE(page.body.find("<pre><code>zlib &lt;licence&gt;</code></pre>"), std::string::npos);
    EXPECT_TRUE(page.body.ends_with("</body></html>\n"));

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
