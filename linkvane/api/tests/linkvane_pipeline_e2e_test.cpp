// Data selectors and scripts of the running linkvane, driven over HTTP and
// seen on the broker, for a simulated device on the on-board master.
#include "common/http/tests/RawHttp.h"
#include "common/process/ChildProcess.h"
#include "linkvane/api/tests/ApiTestServer.h"
#include "linkvane/api/tests/LinkvaneProcess.h"

#include <gtest/gtest.h>

namespace {

using namespace apitest;
using namespace std::chrono_literals;

rawhttp::Reply call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
    return rawhttp::request(port, method, path, body, "X-ROLE: ADMIN\r\n");
}

// The last of `count` messages published on `topic` from now on.
nlohmann::json nextPayload(const std::string& topic, int count = 3) {
    proc::Command subscribe;
    std::string url = brokerUrl();
    url.replace(0, url.find("://"), "mqtt");
    subscribe.argv = {"mosquitto_sub", "-L", url + "/" + topic, "-C", std::to_string(count), "-W", "15"};
    subscribe.timeout = 20s;
    auto result = proc::run(subscribe);
    auto lastLine = result.output;
    while (!lastLine.empty() && lastLine.back() == '\n') {
        lastLine.pop_back();
    }
    lastLine = lastLine.substr(lastLine.rfind('\n') == std::string::npos ? 0 : lastLine.rfind('\n') + 1);
    return nlohmann::json::parse(lastLine, nullptr, false);
}

TEST(LinkvanePipeline, SelectorsAndScriptsChangeWhatIsPublished) {
    TempDir home;
    LinkvaneProcess linkvane(home.path(), {}, 0, true);
    ASSERT_TRUE(linkvane.waitUntilServing()) << linkvane.logText();
    const int port = linkvane.restPort();
    ASSERT_TRUE(waitFor([&] { return call(port, "GET", "/qevo/v1/devices/master1port1/identification").status == 200; },
                        20s))
        << linkvane.logText();
    const std::string topic = "veltra/qevo/master1/iolink/devices/port1/data/fromdevice";

    nlohmann::json selectors;
    ASSERT_TRUE(waitFor([&] {
        auto reply = call(port, "GET", "/qevo/v1/dataselector/master1port1");
        selectors = nlohmann::json::parse(reply.body, nullptr, false);
        return reply.status == 200 && selectors.contains("pdValues") && !selectors["pdValues"].empty();
    }, 10s)) << linkvane.logText();
    auto before = nextPayload(topic);
    const std::string dropped = selectors["pdValues"][0]["id"];
    ASSERT_NE(before.dump().find("\"" + dropped + "\""), std::string::npos) << before.dump();

    selectors["pdValues"][0]["enabled"] = false;
    ASSERT_EQ(call(port, "POST", "/qevo/v1/dataselector/master1port1", selectors.dump()).status, 204);
    auto shown = nlohmann::json::parse(call(port, "GET", "/qevo/v1/dataselector/master1port1").body);
    EXPECT_EQ(shown["pdValues"][0], (nlohmann::json{{"id", dropped}, {"enabled", false}}));
    auto filtered = nextPayload(topic);
    EXPECT_EQ(filtered.dump().find("\"" + dropped + "\""), std::string::npos) << filtered.dump();

    const std::string script =
        "function transform(data)\n  data[\"transformedBy\"] = \"rest-e2e\"\n  return data\nend\n";
    const std::string scriptPath = "/internal/qevo/v2/scripting/master1port1";
    auto noTransform = call(port, "POST", scriptPath + "/content/app", "x = 1");
    EXPECT_EQ(noTransform.status, 400);
    EXPECT_EQ(noTransform.body, R"({"code":10001,"message":"no transform() function in lua script"})");
    auto unsafe = call(port, "POST", scriptPath + "/content/app",
                       "os.execute('true')\nfunction transform(data) return data end\n");
    EXPECT_EQ(unsafe.status, 400);
    EXPECT_EQ(unsafe.body.find(R"({"code":10001,"message":")"), 0u) << unsafe.body;
    ASSERT_EQ(call(port, "POST", scriptPath + "/content/app", script).status, 204);
    auto content = call(port, "GET", scriptPath + "/content");
    EXPECT_EQ(content.headers["content-type"], "text/x-lua");
    EXPECT_TRUE(content.body == script);
    EXPECT_TRUE(waitFor([&] { return nextPayload(topic, 1).dump().find("rest-e2e") != std::string::npos; }, 15s));

    EXPECT_EQ(linkvane.terminate(), 0) << linkvane.logText();
}

}  // namespace
