// Data selectors and scripts of the running linkvane, driven over HTTP and
// seen on the broker, for a simulated device on the on-board master.
#include "common/testing/RawHttp.h"
#include "linkvane/api/tests/ApiTestServer.h"
#include "linkvane/api/tests/BrokerWatch.h"
#include "common/testing/LinkvaneProcess.h"

#include <gtest/gtest.h>

namespace {

using namespace apitest;
using namespace veltra::testing;
using namespace std::chrono_literals;

// One test runs a real linkvane process and follows master1port1 from the REST API to its broker
// topic. It posts two scripts that must be refused, then one that marks the payloads, and reads
// everything later from payloads with that mark. Next it disables one selector item and waits for
// a marked payload without it. The order matters: the mark must arrive before the selector is
// touched.
rawhttp::Reply call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
    return rawhttp::request(port, method, path, body, "X-ROLE: ADMIN\r\n");
}

TEST(LinkvanePipeline, SelectorsAndScriptsChangeWhatIsPublished) {
    TempDir home;
    LinkvaneProcess linkvane(home.path(), {}, 0, true);
    ASSERT_TRUE(linkvane.waitUntilServing()) << linkvane.logText();
    const int port = linkvane.restPort();
    ASSERT_TRUE(port1DeviceServed(port, 20s)) << linkvane.logText();
    const std::string topic = kPort1DataTopic;

    // Checks on the payloads are made on marked ones only: other programs may
    // publish on the same topic.
    const std::string mark = uniqueMark();
    const std::string scriptPath = "/internal/qevo/v2/scripting/master1port1";
    // Valid Lua that defines no transform(), so the refusal comes from the missing function and
    // not from a syntax error.
    auto noTransform = call(port, "POST", scriptPath + "/content/app", "x = 1");
    EXPECT_EQ(noTransform.status, 400);
    EXPECT_EQ(noTransform.body, R"({"code":10001,"message":"no transform() function in lua script"})");
    // This script does have a transform(), so its 400 has another cause. Only the start of the
    // body is compared, which leaves the message text free.
    auto unsafe = call(port, "POST", scriptPath + "/content/app",
                       "os.execute('true')\nfunction transform(data) return data end\n");
    EXPECT_EQ(unsafe.status, 400);
    EXPECT_EQ(unsafe.body.find(R"({"code":10001,"message":")"), 0u) << unsafe.body;
    const std::string script = markingScript(mark);
    ASSERT_EQ(call(port, "POST", scriptPath + "/content/app", script).status, 204);
    auto content = call(port, "GET", scriptPath + "/content");
    EXPECT_EQ(content.headers["content-type"], "text/x-lua");
    EXPECT_TRUE(content.body == script);
    auto marked = nextMarked(topic, mark, 20s);
    ASSERT_FALSE(marked.empty()) << "no transformed payload on the broker";

    nlohmann::json selectors;
    // The list may still be empty at first. Parsing without exceptions turns a non-JSON answer
    // into a discarded value, for which contains() is false, so it means another try.
    ASSERT_TRUE(eventually([&] {
        auto reply = call(port, "GET", "/qevo/v1/dataselector/master1port1");
        selectors = nlohmann::json::parse(reply.body, nullptr, false);
        return reply.status == 200 && selectors.contains("pdValues") && !selectors["pdValues"].empty();
    }, 10s)) << linkvane.logText();
    const std::string droppedId = selectors["pdValues"][0]["id"].get<std::string>();
    // The quotes keep an id such as Temp from matching inside "Temperature".
    const std::string dropped = "\"" + droppedId + "\"";
    // Without this, the item's absence later on would prove nothing.
    ASSERT_NE(marked.find(dropped), std::string::npos) << marked;

    selectors["pdValues"][0]["enabled"] = false;
    ASSERT_EQ(call(port, "POST", "/qevo/v1/dataselector/master1port1", selectors.dump()).status, 204);
    auto shown = nlohmann::json::parse(call(port, "GET", "/qevo/v1/dataselector/master1port1").body);
    // Comparing the whole object also shows that an item has no fields besides these two.
    EXPECT_EQ(shown["pdValues"][0], (nlohmann::json{{"id", selectors["pdValues"][0]["id"]}, {"enabled", false}}));
    // Measurements already in the pipeline may still carry the item; a later one must not.
    bool filtered = eventually([&] {
        // An empty payload counts as not filtered, otherwise silence on the topic would pass.
        auto payload = nextMarked(topic, mark, 10s);
        return !payload.empty() && payload.find(dropped) == std::string::npos;
    }, 20s);
    EXPECT_TRUE(filtered) << "the disabled item " << dropped << " is still published";

    EXPECT_EQ(linkvane.terminate(), 0) << linkvane.logText();
}

}  // namespace
