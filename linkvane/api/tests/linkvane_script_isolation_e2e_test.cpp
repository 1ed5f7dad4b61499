// Hostile device scripts against the running linkvane: posted over REST or
// lying on disk at start, they must not hold up the POST, the other devices'
// messages or the shutdown.
#include "common/testing/RawHttp.h"
#include "linkvane/api/tests/ApiTestServer.h"
#include "linkvane/api/tests/BrokerWatch.h"
#include "common/fs/WriteFile.h"
#include "common/testing/LinkvaneProcess.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace apitest;
using namespace veltra::testing;
using namespace std::chrono_literals;

// Finalizers run with the hooks off; string.find backtracks in C where no hook reaches.
const std::string kFinalizerLoop =
    "function transform(i,d) setmetatable({}, {__gc=function() while true do end end}) collectgarbage() return d end";
const std::string kPatternBomb =
    "local s=string.rep('a',1e6) function transform(i,d) string.find(s,'.-.-.-.-.-.-.-b') return d end";
const std::string kTopLevelFinalizer =
    "setmetatable({}, {__gc=function() while true do end end}) function transform(i,d) return d end";
const std::string kTopLevelPatternBomb =
    "local s=string.rep('a',1e6) string.find(s,'.-.-.-.-.-.-.-b') function transform(i,d) return d end";

// Only tells a bounded wait from a hung one on a loaded machine; the figures are in the benchmark notes.
constexpr auto kBounded = 10s;
constexpr auto kWindow = 6s;

rawhttp::Reply call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
    return rawhttp::request(port, method, path, body, "X-ROLE: ADMIN\r\n");
}

std::string topicOf(int port) {
    return "veltra/qevo/master1/iolink/devices/port" + std::to_string(port) + "/data/fromdevice";
}

int countMarked(int port, const std::string& mark) {
    int count = 0;
    for (const auto& payload : payloadsWithin(topicOf(port), std::chrono::duration_cast<std::chrono::seconds>(kWindow))) {
        count += payload.find(mark) != std::string::npos ? 1 : 0;
    }
    return count;
}

template <typename Action>
std::chrono::milliseconds timed(Action action) {
    const auto started = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

class LinkvaneScriptIsolation : public ::testing::Test {
protected:
    void startLinkvane() {
        linkvane = std::make_unique<LinkvaneProcess>(home.path(), std::vector<std::string>{}, 0, true);
        ASSERT_TRUE(linkvane->waitUntilServing()) << linkvane->logText();
        port = linkvane->restPort();
        for (int device : {1, 2}) {
            const auto path = "/qevo/v1/devices/master1port" + std::to_string(device) + "/identification";
            ASSERT_TRUE(eventually([&] { return call(port, "GET", path).status == 200; }, 20s)) << linkvane->logText();
        }
        // The good device marks its payloads, so that only this instance's are counted.
        ASSERT_EQ(call(port, "POST", "/internal/qevo/v2/scripting/master1port2/content/app", markingScript(mark)).status,
                  204);
        ASSERT_FALSE(nextMarked(topicOf(2), mark, 20s).empty()) << linkvane->logText();
    }
    void expectQuickShutdown() {
        int status = -1;
        const auto took = timed([&] { status = linkvane->terminate(kBounded); });
        EXPECT_EQ(status, 0) << linkvane->logText();
        std::printf("SIGTERM to exit: %lld ms\n", static_cast<long long>(took.count()));
    }

    TempDir home;
    std::unique_ptr<LinkvaneProcess> linkvane;
    int port = 0;
    const std::string mark = uniqueMark();
};

TEST_F(LinkvaneScriptIsolation, PostedHostileScriptsCostOnlyTheirDevice) {
    startLinkvane();
    const int before = countMarked(2, mark);
    ASSERT_GT(before, 0);

    for (const auto& script : {kFinalizerLoop, kPatternBomb}) {
        rawhttp::Reply reply;
        const auto took = timed([&] { reply = call(port, "POST", "/internal/qevo/v2/scripting/master1port1/content/app", script); });
        EXPECT_EQ(reply.status, 204) << reply.body;
        EXPECT_LT(took, kBounded);
        std::printf("POST of a hostile transform: %lld ms\n", static_cast<long long>(took.count()));
    }
    for (const auto& script : {kTopLevelFinalizer, kTopLevelPatternBomb}) {
        rawhttp::Reply reply;
        const auto took = timed([&] { reply = call(port, "POST", "/internal/qevo/v2/scripting/master1port3/content/app", script); });
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body.find(R"({"code":10001,"message":"script refused: no answer within)"), 0u) << reply.body;
        EXPECT_LT(took, kBounded);
        std::printf("POST of a hostile top level: %lld ms\n", static_cast<long long>(took.count()));
    }
    const int after = countMarked(2, mark);
    std::printf("good device, marked messages in %lld s: %d before, %d after the hostile scripts\n",
                static_cast<long long>(kWindow.count()), before, after);
    EXPECT_GE(after, before / 2) << "the other device's messages must keep flowing";
    // The hostile script's own device goes on publishing, unchanged.
    EXPECT_FALSE(payloadsWithin(topicOf(1), 5s, 2).empty());
    // The listing shows the disabled script as such, the working one as before.
    const auto listing = call(port, "GET", "/internal/qevo/v2/scripting").body;
    EXPECT_NE(listing.find(R"("deviceAlias":"master1port1","appName":"app","scriptSize":)" +
                           std::to_string(kPatternBomb.size()) + R"(,"disabled":true})"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find(R"({"deviceAlias":"master1port2","appName":"app","scriptSize":)" +
                           std::to_string(markingScript(mark).size()) + "}"),
              std::string::npos)
        << listing;
    expectQuickShutdown();
}

TEST_F(LinkvaneScriptIsolation, HostileScriptsOnDiskAtStartCostOnlyTheirDevice) {
    const auto configDir = std::filesystem::path(home.path()) / ".config/linkvane";
    std::filesystem::create_directories(configDir);
    fsutil::writeFileAtomically(configDir / "master1port1.lua", kFinalizerLoop);
    fsutil::writeFileAtomically(configDir / "master1port3.lua", kPatternBomb);
    fsutil::writeFileAtomically(configDir / "master1port4.lua", kTopLevelPatternBomb);
    startLinkvane();
    const int flowing = countMarked(2, mark);
    std::printf("good device beside hostile scripts from disk, marked messages in %lld s: %d\n",
                static_cast<long long>(kWindow.count()), flowing);
    // At an interval of 250 ms a window holds about 24; half of them is plenty for a stall to show.
    EXPECT_GE(flowing, 12);
    EXPECT_FALSE(payloadsWithin(topicOf(1), 5s, 2).empty());
    expectQuickShutdown();
}

}  // namespace
