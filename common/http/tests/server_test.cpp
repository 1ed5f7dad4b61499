/*
 * Runs the server on real sockets and checks the exact text, headers and closing of its answers,
 * then how it behaves under parallel requests, on stop and on bind. Each test builds its own
 * router with sampleRouter and hands it to a RunningServer, or to a bare http::Server where the
 * order of bind, stop and run is itself under test. A request passes the interceptor first, then
 * routing, then the handler, and a refusal at any of these steps becomes the answer. Handlers run
 * off the test's thread, so what they share with a test is atomic or guarded by a mutex.
 */
#include "common/http/Server.h"

#include "common/http/Binding.h"
#include "common/testing/RawHttp.h"
#include "common/http/tests/RunningServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The tests here mostly vary the interceptor.
class RunningServer : public httptest::RunningServer {
public:
    explicit RunningServer(std::shared_ptr<http::Router> router, http::Interceptor interceptor = {},
                           http::ServerOptions options = {})
        : httptest::RunningServer(std::move(router), std::move(options), std::move(interceptor)) {}
};

// Builds a new router on each call, so a test can add routes of its own without changing what the
// others see.
std::shared_ptr<http::Router> sampleRouter() {
    auto router = std::make_shared<http::Router>();
    router->add("GET", "items/{id}", "getItem", [](http::Request& request) {
        auto id = http::bind::pathInt32(request, "id");
        return http::Response::json(200, "{\"id\":" + std::to_string(id) + "}");
    });
    // The return type is spelled out because a body that only throws would be deduced as void. The
    // exception's text becomes the message line of the 500.
    router->add("GET", "boom", "boom", [](http::Request&) -> http::Response { throw std::runtime_error("it broke"); });
    router->add("POST", "echo", "echo", [](http::Request& request) {
        return http::Response::withBody(200, request.body, "text/plain");
    });
    router->add("GET", "bare", "bare", [](http::Request&) { return http::Response::withBody(200, "x", ""); });
    return router;
}

TEST(ServerAnswers, FrameworkRefusalsArePlainTextFourLinesAndCloseTheConnection) {
    RunningServer running(sampleRouter());
    ASSERT_TRUE(running.bound());
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // 4294967298 is 2^32 + 2, which would turn into 2 if it were cut to 32 bits, so the parser has
    // to check the range as well as the digits. Each expected body is compared whole, including
    // the line end after the message.
    const Case cases[] = {
        {"/nothing?a=1", 404,
         "server=veltra-http/1.0\ncode=404\ndescription=Not Found\nmessage=No mapping for HTTP-method: 'GET', "
         "URL: '/nothing?a=1'\n"},
        {"/items/abc", 400,
         "server=veltra-http/1.0\ncode=400\ndescription=Bad Request\nmessage=Invalid PATH parameter 'id'. "
         "Expected type is 'Int32'\n"},
        {"/items/4294967298", 400,
         "server=veltra-http/1.0\ncode=400\ndescription=Bad Request\nmessage=Invalid PATH parameter 'id'. "
         "Expected type is 'Int32'\n"},
        {"/boom", 500, "server=veltra-http/1.0\ncode=500\ndescription=Internal Server Error\nmessage=it broke\n"},
    };
    for (const auto& c : cases) {
        // The requests don't ask for a close, so closedByServer shows the server's own decision.
        // It is also why each case needs a new connection.
        rawhttp::Connection connection(running.port());
        auto reply = connection.exchange("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n", 5000, true);
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
        EXPECT_EQ(reply.headers["content-type"], "text/plain") << c.path;
        EXPECT_TRUE(reply.closedByServer) << c.path;
    }
}

TEST(ServerAnswers, KeepsTheConnectionForOrdinaryAnswersAndRoutesDoubledSlashes) {
    RunningServer running(sampleRouter());
    rawhttp::Connection connection(running.port());
    // Empty path segments are dropped, both doubled and trailing, so this matches items/{id} with
    // the id 7.
    auto first = connection.exchange("GET //items//7/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "{\"id\":7}");
    EXPECT_EQ(first.headers["content-type"], "application/json");
    auto second = connection.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(second.body, "hello");
    auto bare = connection.exchange("GET /bare HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bare.body, "x");
    EXPECT_EQ(bare.headers.count("content-type"), 0u);
    // A path near the request-line limit still gets an answer.
    EXPECT_EQ(rawhttp::get(running.port(), "/" + std::string(8000, 'a')).status, 404);
}

TEST(ServerAnswers, InterceptorRefusalRunsBeforeRoutingAndIsSentAsItIs) {
    std::atomic<int> echoed{0};
    auto router = sampleRouter();
    router->add("POST", "count", "count", [&](http::Request&) {
        ++echoed;
        return http::Response::noContent();
    });
    // An empty optional lets the request go on, and a response ends it there. The lookup ignores
    // the case of the name: the last request sends "x-key" and still passes.
    RunningServer running(router, [](const http::Request& request) -> std::optional<http::Response> {
        if (request.header("X-Key") == "yes") {
            return std::nullopt;
        }
        return http::Response::withBody(403, "{\"refused\": true}", "");
    });
    rawhttp::Connection refused(running.port());
    auto reply = refused.exchange("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 5000, true);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "{\"refused\": true}");
    EXPECT_EQ(reply.headers.count("content-type"), 0u);
    EXPECT_TRUE(reply.closedByServer);
    // An unknown path gets 403 and not 404, which shows that the interceptor ran before the route
    // was looked up.
    EXPECT_EQ(rawhttp::get(running.port(), "/not/there").status, 403);
    EXPECT_EQ(echoed, 0);
    EXPECT_EQ(rawhttp::request(running.port(), "POST", "/count", "", "x-key: yes\r\n").status, 204);
    EXPECT_EQ(echoed, 1);
}

TEST(ServerAnswers, ARefusalArrivesEvenWhenTheBodyIsLeftUnread) {
    RunningServer running(sampleRouter(), [](const http::Request&) -> std::optional<http::Response> {
        return http::Response::withBody(403, "no", "");
    });
    // The refusal is ready while the client is still sending 8 MiB. Closing a socket with unread
    // bytes can make TCP reset the connection and discard an answer already sent, and since that
    // depends on timing the exchange is repeated 20 times.
    const std::string body(8 << 20, 'x');
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(rawhttp::request(running.port(), "POST", "/echo", body).status, 403) << "attempt " << i;
    }
}

TEST(ServerAnswers, BodyOverTheLimitIsRefusedWith413) {
    http::ServerOptions options;
    options.maxBodyBytes = 1000;
    RunningServer running(sampleRouter(), {}, options);
    auto reply = rawhttp::request(running.port(), "POST", "/echo", std::string(1001, 'a'));
    EXPECT_EQ(reply.status, 413);
    EXPECT_NE(reply.body.find("message=Request body is larger than 1000 bytes\n"), std::string::npos) << reply.body;
    EXPECT_EQ(rawhttp::request(running.port(), "POST", "/echo", std::string(1000, 'a')).status, 200);
}

TEST(ServerConnections, SlowRequestsOnOtherConnectionsDoNotDelayAnAnswer) {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool release = false;
    auto router = sampleRouter();
    router->add("GET", "slow", "slow", [&](http::Request&) {
        std::unique_lock lock(mutex);
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return http::Response::noContent();
    });
    RunningServer running(router);
    std::vector<std::future<int>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::async(std::launch::async, [&] { return rawhttp::get(running.port(), "/slow").status; }));
    }
    {
        std::unique_lock lock(mutex);
        // All twenty handlers must be waiting at the same moment before the fast request is timed,
        // or it might simply have come first.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held == 20; }));
    }
    auto start = std::chrono::steady_clock::now();
    auto fast = rawhttp::get(running.port(), "/items/1");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fast.status, 200);
    // The time is recorded and not checked, so a slow machine doesn't fail the test. A server held
    // up by the slow handlers would never give the fast answer, as they are released only
    // afterwards.
    RecordProperty("fast_answer_us", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    for (auto& f : slow) {
        EXPECT_EQ(f.get(), 204);
    }
}

TEST(ServerLifecycle, StopClosesIdleKeepAliveConnectionsAtOnce) {
    RunningServer running(sampleRouter());
    rawhttp::Connection idle(running.port());
    ASSERT_EQ(idle.exchange("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    // The keep-alive wait is 5 s; the loop must not sit it out.
    EXPECT_TRUE(running.stop(1500ms));
}

TEST(ServerLifecycle, StopBeforeRunEndsRunAtOnce) {
    http::Server server({}, sampleRouter());
    ASSERT_TRUE(server.bind());
    server.stop();
    // Runs on another thread so that the wait can be limited. The stop came first and has to be
    // remembered, or run would begin serving with nobody left to end it.
    auto loop = std::async(std::launch::async, [&] { server.run(); });
    EXPECT_EQ(loop.wait_for(2s), std::future_status::ready);
}

TEST(ServerLifecycle, BindFailsWithAReasonWhenThePortIsTaken) {
    RunningServer first(sampleRouter());
    ASSERT_TRUE(first.bound());
    http::ServerOptions options;
    // The first server stays in scope and keeps its port, so the second bind meets a port that is
    // really in use.
    options.port = first.port();
    http::Server second(options, sampleRouter());
    EXPECT_FALSE(second.bind());
    EXPECT_FALSE(second.bindError().empty());
    http::ServerOptions nowhere;
    nowhere.host = "203.0.113.7";  // not an address of this machine
    http::Server third(nowhere, sampleRouter());
    EXPECT_FALSE(third.bind());
    third.run();  // returns at once: nothing to serve
}

TEST(ServerLifecycle, BindRefusesAPortOutsideTheRange) {
    // Cut to 16 bits these would become usable numbers, 65535 for -1 and 4464 for 70000, so the
    // range has to be checked on the full int before it is narrowed.
    for (int port : {-1, 65536, 70000, 1 << 30}) {
        http::ServerOptions options;
        options.port = port;
        http::Server server(options, sampleRouter());
        EXPECT_FALSE(server.bind()) << port;
        EXPECT_EQ(server.bindError(), "port " + std::to_string(port) + " is outside 0..65535");
        EXPECT_EQ(server.port(), 0) << port;
    }
}

TEST(ServerLifecycle, ServesAgainOnTheSamePortAfterAStop) {
    int port;
    {
        RunningServer first(sampleRouter());
        // The port is kept past the inner scope, whose end destroys the first server. Connections
        // just closed can linger in TCP's TIME_WAIT state on that port, and the new bind must
        // succeed all the same.
        port = first.port();
        EXPECT_EQ(rawhttp::get(port, "/items/1").status, 200);
        ASSERT_TRUE(first.stop());
    }
    http::ServerOptions options;
    options.port = port;
    RunningServer again(sampleRouter(), {}, options);
    ASSERT_TRUE(again.bound());
    EXPECT_EQ(rawhttp::get(port, "/items/2").status, 200);
}

}  // namespace
