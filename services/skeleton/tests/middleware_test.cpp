/*
 * Tests the request chain of ServiceRouter at two depths. The fixture puts a router behind a real
 * HttpService on loopback and talks raw HTTP to it, which covers roles, routing, deadlines and
 * faults as a client sees them. The other tests call serve() on hand-built requests, or call the
 * masking, parsing and answer helpers directly. Many checks read the log from captured stdout, and
 * the log level is shared by the whole process, so a test that expects the DEBUG request line sets
 * level 0 before it sends.
 */
#include "services/skeleton/HttpService.h"
#include "services/skeleton/Log.h"
#include "services/skeleton/Middleware.h"

#include "common/testing/RawHttp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs during static initialization, before the first test, so that log lines can be compared as
// plain text.
const bool coloursOff = [] { return ::setenv("NO_COLOR", "1", 1) == 0; }();

http::Response text(int status, std::string body) { return http::Response::withBody(status, std::move(body), "text/plain"); }

// A router of a small service served over loopback.
class MiddlewareOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        skeleton::log::setLevel(0);
        // The deadline for handlers. The two slow routes sleep for 800 ms, twice as long, to be
        // clearly past it.
        skeleton::ServiceRouter router(400ms);
        auto echo = [](http::Request& request) { return text(200, "echo " + request.body); };
        // Roles are spelled differently here and in the requests, so the comparison has to ignore
        // case on both sides.
        router.handle("GET", "api/demo/v1/state", skeleton::grantAccessFor({"admin", "Expert"}, echo));
        router.handle("POST", "api/demo/v1/state", skeleton::grantAccessFor({"ADMIN"}, echo));
        router.handle("GET", "api/demo/v1/items/{id}", [](http::Request& request) {
            return text(200, "item " + request.pathVariables.at("id"));
        });
        router.handle("GET", "slow/silent", [](http::Request&) {
            std::this_thread::sleep_for(800ms);
            // A response left at its defaults counts as no answer, unlike the one of the next
            // route.
            return http::Response{};
        });
        router.handle("GET", "slow/answered", [](http::Request&) {
            std::this_thread::sleep_for(800ms);
            return text(201, "late but mine");
        });
        router.handle("GET", "deadline", [](http::Request&) {
            // The handler learns the deadline through a free function and not from its request;
            // the result is optional, so it is tested before use.
            auto deadline = skeleton::requestDeadline();
            bool ahead = deadline && *deadline > std::chrono::steady_clock::now();
            return text(200, ahead ? "known" : "unknown");
        });
        router.handle("GET", "fault", [](http::Request&) -> http::Response { throw std::runtime_error("null body"); });
        // Has no return statement: panic does not come back to the handler.
        router.handle("GET", "panic", [](http::Request&) -> http::Response { skeleton::log::panic("gave up"); });
        // Port 0 lets the system choose a free port, so parallel runs do not collide.
        server_ = std::make_unique<skeleton::HttpService>("127.0.0.1", 0, router.build());
        server_->start();
        // boundPort() is 0 until the service listens. The loop waits at most 2000 times 5 ms,
        // about ten seconds, and a port still 0 then fails the setup, which skips the test body.
        for (int i = 0; i < 2000 && server_->boundPort() == 0; ++i) std::this_thread::sleep_for(5ms);
        port_ = server_->boundPort();
        ASSERT_NE(port_, 0);
    }
    // Destroying the service ends it. A test may have done so already, as resetting an empty
    // pointer does nothing.
    void TearDown() override { server_.reset(); }
    // `headers` is raw header text, so each line in it must bring its own "\r\n".
    rawhttp::Reply send(const std::string& method, const std::string& path, const std::string& body = "",
                        const std::string& headers = "") {
        return rawhttp::request(port_, method, path, body, headers);
    }

    std::unique_ptr<skeleton::HttpService> server_;
    int port_ = 0;
};

TEST_F(MiddlewareOverHttp, RoleCheckIgnoresCaseAndRefusesWithPlainForbidden) {
    struct Case {
        std::string method, role;
        int status;
    };
    // "ADMINS" shows that the whole role must match and not just its beginning. "expert" may GET
    // but not POST, since each method of a path has its own list of roles.
    for (const auto& c : std::vector<Case>{{"POST", "admin", 200},
                                           {"POST", "Admin", 200},
                                           {"POST", "ADMIN", 200},
                                           {"POST", "expert", 403},
                                           {"POST", "", 403},
                                           {"POST", "ADMINS", 403},
                                           {"GET", "expert", 200},
                                           {"GET", "EXPERT", 200},
                                           {"GET", "guest", 403}}) {
        SCOPED_TRACE(c.method + " as '" + c.role + "'");
        // The empty role sends no header at all, so this row covers a request without any role.
        auto reply = send(c.method, "/api/demo/v1/state", "{}", c.role.empty() ? "" : "X-ROLE: " + c.role + "\r\n");
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(reply.body, "Forbidden\n");
            EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
            EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
        } else {
            EXPECT_EQ(reply.body, c.method == "POST" ? "echo {}" : "echo ");  // GET bodies are not read
        }
    }
}

TEST_F(MiddlewareOverHttp, UnknownPathIs404AndOtherMethodIs405WithAllow) {
    auto missing = send("GET", "/api/demo/v1/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(send("GET", "/").status, 404);
    // A path of 22 segments, far longer than any route, must be an ordinary 404.
    EXPECT_EQ(send("GET", "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v").status, 404);

    // No role is given: the 405 shows that the role check was not reached.
    auto wrongMethod = send("DELETE", "/api/demo/v1/state");
    EXPECT_EQ(wrongMethod.status, 405);
    EXPECT_EQ(wrongMethod.headers["allow"], "GET, POST");

    // A slash at the end is ignored in matching and does not become part of the variable: the id
    // is "42".
    EXPECT_EQ(send("GET", "/api/demo/v1/items/42/").body, "item 42");
    EXPECT_EQ(send("GET", "/api/demo/v1/state/", "", "X-ROLE: admin\r\n").status, 200);
    // The handler says "known" only if it finds a deadline that still lies ahead.
    EXPECT_EQ(send("GET", "/deadline").body, "known");
}

TEST_F(MiddlewareOverHttp, HandlerPastTheDeadlineGets504UnlessItAnswered) {
    EXPECT_EQ(send("GET", "/slow/silent").status, 504);
    // The answer comes after 800 ms against a deadline of 400 ms. A handler's own answer is kept
    // although it is late; the default response of the other route is replaced by 504.
    auto answered = send("GET", "/slow/answered");
    EXPECT_EQ(answered.status, 201);
    EXPECT_EQ(answered.body, "late but mine");
}

TEST_F(MiddlewareOverHttp, FaultInAHandlerIsAnEmpty500AndServingGoesOn) {
    // The first fault is repeated after the panic, and a normal request follows, to show that
    // neither kind takes the server or its connection handling down.
    for (const char* path : {"/fault", "/panic", "/fault"}) {
        auto reply = send("GET", path);
        EXPECT_EQ(reply.status, 500) << path;
    }
    EXPECT_EQ(send("GET", "/api/demo/v1/items/7").body, "item 7");
}

TEST_F(MiddlewareOverHttp, RequestLineShowsNoSecret) {
    ::testing::internal::CaptureStdout();
    // "expert" may not POST here, so the line is checked for a request that ends in 403. The
    // password contains an escaped quote: masking that stopped at the first quote would let the
    // "b" behind it through.
    send("POST", "/api/demo/v1/state?x=1", R"({"password":"a\"b","passphrase":"x","user":"bob"})", "X-ROLE: expert\r\n");
    // Stops the service before the capture is read, so the request line cannot still be on its way
    // when the log is searched.
    server_.reset();
    std::string log = ::testing::internal::GetCapturedStdout();
    auto at = log.find("| DEBUG | POST /api/demo/v1/state?x=1 expert ");
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts out the one line, so that the searches below cannot match in other log output.
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(R"({"password":"******","passphrase":"******","user":"bob"})"), std::string::npos) << line;
    EXPECT_EQ(line.find("a\\\"b"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"x\""), std::string::npos) << line;
    EXPECT_TRUE(line.back() == 's') << line;  // a duration with its unit
}

// The answers the chain itself makes carry no body of their own (the HTTP
// layer may still fill an empty error answer with its plain-text form).
TEST(ServiceRouterChain, OwnAnswersAreEmpty) {
    // One millisecond, so that the sleep of 20 ms below is past the deadline.
    skeleton::ServiceRouter router(1ms);
    router.handle("PUT", "x", [](http::Request&) -> http::Response { throw std::logic_error("bug"); });
    router.handle("GET", "x", [](http::Request&) {
        std::this_thread::sleep_for(20ms);
        return http::Response{};
    });
    router.handle("GET", "bad", [](http::Request&) -> http::Response { throw http::HttpError(400, "Missing body"); });
    struct Case {
        std::string method, path;
        int status;
        std::string allow;
    };
    // Allow lists the methods in the order in which the routes were added: PUT comes first here,
    // where sorting would put GET first.
    for (const auto& c : std::vector<Case>{{"PUT", "/x", 500, ""}, {"GET", "/x", 504, ""}, {"POST", "/x", 405, "PUT, GET"}}) {
        http::Request request;
        request.method = c.method;
        request.path = request.target = c.path;
        http::Response response = router.serve(request);
        EXPECT_EQ(response.status, c.status) << c.method;
        EXPECT_EQ(response.body, "") << c.method;
        EXPECT_EQ(response.contentType, "") << c.method;
        if (!c.allow.empty()) {
            // Exactly one header, so the chain adds nothing beside Allow.
            ASSERT_EQ(response.headers.size(), 1u);
            EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Allow", c.allow}));
        }
    }
    // The framework's own refusals keep their status and message.
    http::Request request;
    request.method = "GET";
    request.path = request.target = "/bad";
    // HttpError passes through serve() to the caller, whereas the other exceptions above become an
    // answer with 500. The caller is the one who turns it into a response.
    try {
        router.serve(request);
        ADD_FAILURE() << "no refusal";
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.status(), 400);
    }
}

TEST(HideSecrets, MasksSecretMembersAtAnyDepthInAnyCase) {
    struct Case {
        std::string body, logged;
    };
    // The body is parsed and written again, so spaces vanish while the order of members stays. A
    // secret number becomes the masked text, null stays null, and a bare text that contains a
    // secret word is masked whole. What cannot be parsed is shown by size only: "password=hunter2"
    // has 16 bytes. The last body is valid JSON, but its 100 levels of nesting are too deep, and
    // 100 + 3 + 100 gives the 203 bytes.
    for (const auto& c : std::vector<Case>{
             {R"({"password": "p", "user": "u"})", R"({"password":"******","user":"u"})"},
             {R"({"Password":"a\"b\"c","TOKEN":"t","Secret":"s","PassPhrase":"pp"})",
              R"({"Password":"******","TOKEN":"******","Secret":"******","PassPhrase":"******"})"},
             {R"({"outer":{"list":[{"token":"deep"}],"secret":12345}})", R"({"outer":{"list":[{"token":"******"}],"secret":"******"}})"},
             {R"("my passphrase")", R"("******")"},
             {R"({"password":null,"n":1})", R"({"password":null,"n":1})"},
             {"password=hunter2", "<16 bytes, not JSON>"},
             {"", ""},
             {std::string(100, '[') + "\"x\"" + std::string(100, ']'), "<203 bytes, nested too deep>"},
         }) {
        EXPECT_EQ(skeleton::hideSecrets(c.body), c.logged) << c.body;
    }
}

TEST(HideSecrets, ASecretRouteHasEveryTextAndNumberMaskedArraysIncluded) {
    using skeleton::BodyLog;
    struct Case {
        std::string body, logged;
    };
    // Member names are masked as well, since a secret may be sent as a key; an object can thus
    // show the same name several times. Only true, false and null keep their form. The unclosed
    // text counts 9 bytes with its one quote.
    for (const auto& c : std::vector<Case>{
             {R"(["Array-Secret-777"])", R"(["******"])"},
             {R"([["a"], {"Key": "v", "n": 12, "b": true, "z": null}])",
              R"([["******"],{"******":"******","******":"******","******":true,"******":null}])"},
             {R"("whole")", R"("******")"},
             {"123456789012", R"("******")"},
             {R"("unclosed)", "<9 bytes, not JSON>"},
         }) {
        EXPECT_EQ(skeleton::hideSecrets(c.body, BodyLog::MaskAll), c.logged) << c.body;
    }
}

TEST(HideSecrets, ABodyIsShownUpToOneKibibyteThenItsSize) {
    // Two characters on each side of 3000 make 3004 bytes. The text has no spaces to drop, so the
    // shown part equals the first 1024 bytes of the input.
    const std::string big = "[\"" + std::string(3000, 'x') + "\"]";
    const std::string shown = skeleton::hideSecrets(big);
    EXPECT_EQ(shown, big.substr(0, 1024) + "… 3004 bytes");
    // The opening takes 2 bytes and the x's 1021, so the two-byte letter fills bytes 1024 and
    // 1025. A cut at 1024 would split it, so the text ends one byte earlier, at 1023.
    const std::string wide = "[\"" + std::string(1021, 'x') + "é\"]";  // a character across the cut
    EXPECT_EQ(skeleton::hideSecrets(wide), wide.substr(0, 1023) + "… " + std::to_string(wide.size()) + " bytes");
    EXPECT_EQ(skeleton::hideSecrets(R"({"a":1})"), R"({"a":1})");
}

TEST(RequestBodies, AFaultIsDescribedByPlaceAndKindNeverByTheBodysText) {
    struct Case {
        std::string body, error;
    };
    // Columns count from 1 and point at the character where reading failed: the first body has 9
    // characters, so the missing quote is noticed at column 10. The JSON library's own messages
    // quote the text last read, which must not appear here. An overflowing number is a different
    // kind of error and has no position.
    for (const auto& c : std::vector<Case>{
             {R"("Secret-1)", "invalid JSON: parse error at line 1, column 10: syntax error while parsing value - "
                              "invalid string: missing closing quote"},
             {R"("Secret-2" x)", "invalid JSON: parse error at line 1, column 12: syntax error while parsing value - "
                                 "invalid literal"},
             {R"("Secret-3" "Secret-3")", "invalid JSON: parse error at line 1, column 21: syntax error while "
                                          "parsing value - unexpected string literal; expected end of input"},
             {R"(["Secret-4\q"])", "invalid JSON: parse error at line 1, column 12: syntax error while parsing "
                                  "value - invalid string: forbidden character after backslash"},
             {"1e99999", "invalid JSON: a number is out of range"},
             {"", "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end "
                  "of input; expected '[', '{', or a literal"},
         }) {
        std::string error;
        // A false result goes with a filled `error`; an empty body is a fault too, not an absent
        // value.
        EXPECT_FALSE(skeleton::parseBody(c.body, error)) << c.body;
        EXPECT_EQ(error, c.error) << c.body;
        EXPECT_EQ(error.find("Secret"), std::string::npos);
    }
    std::string error;
    // Well-formed JSON of the wrong type names only the two types. Null is refused like any other
    // wrong type and does not become false.
    EXPECT_EQ(skeleton::decodeBody<bool>("\"Secret-5\"", "bool", error), std::nullopt);
    EXPECT_EQ(error, "json: cannot unmarshal string into value of type bool");
    EXPECT_EQ(skeleton::decodeBody<bool>("null", "bool", error), std::nullopt);
    EXPECT_EQ(error, "json: cannot unmarshal null into value of type bool");
    EXPECT_EQ(skeleton::decodeBody<std::string>(R"("ok")", "string", error), "ok");
}

// Values from the request reach the request log escaped: none can start a line of its own.
TEST(RequestLog, RequestValuesAreEscapedAndTheLineStaysOne) {
    skeleton::ServiceRouter router(std::chrono::seconds(5));
    router.handle("POST", "x", [](http::Request&) { return http::Response::noContent(); });
    http::Request request;
    request.method = "POST";
    request.path = "/x";
    // The raw line break would start a forged log line if it were written as it is. The role below
    // tries the same with a carriage return and a terminal escape.
    request.target = "/x?q=a\nFAKE | INFO  | line";
    request.headers.emplace("X-ROLE", "ADMIN\r\x1b[31m");
    // The body holds the line break as a JSON escape, so it becomes real only when parsed. Writing
    // the body again turns it into "\n" in two characters.
    request.body = "[\"b\\u000aFAKE\"]";
    skeleton::log::setLevel(0);
    ::testing::internal::CaptureStdout();
    router.serve(request);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // One line break in all, the one that ends the request line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("POST /x?q=a\\nFAKE | INFO  | line ADMIN\\r\\x1b[31m [\"b\\nFAKE\"]"), std::string::npos) << out;
}

// A body is shown only for a request that a route takes, and masked whole
// when its path reads as a secret route's: a secret sent to a misspelled
// secret route never reaches the log, at any level.
TEST(RequestLog, NoSpellingOfASecretRouteShowsTheBodyAndARequestNoRouteTakesShowsItsSizeOnly) {
    skeleton::ServiceRouter router(std::chrono::seconds(5));
    auto done = [](http::Request&) { return http::Response::noContent(); };
    // Only this route asks for full masking. "/api/demo/v1/Secret" misses it, since fixed segments
    // are matched exactly, and lands in a route with variables below; the masking then has to come
    // from the look of the path.
    router.handle("POST", "api/demo/v1/secret", done, skeleton::BodyLog::MaskAll);
    // Routes of other bodies whose variables take some spellings of the secret route.
    router.handle("POST", "api/demo/{version}/{name}", done);
    router.handle("POST", "api/demo/{version}/{dir}/{name}", done);
    struct Spelling {
        std::string path;  // decoded, as the server hands it on
        bool taken;        // by a route (else 404)
    };
    // Dots are not resolved for routing: "/api/demo/v1/./secret" has five segments and fits the
    // route with three variables, while "/api/demo/x/../v1/secret" has six and fits none.
    const std::vector<Spelling> spellings = {
        {"/api/demo/v1/secret", true},      {"/api/demo/v1/Secret", true},     {"/api/demo/V1/SECRET", true},
        {"/api/demo/v1/secret;x", true},    {"/api/demo/v1/secret ", true},    {"/api/demo/v1/./secret", true},
        {"/api/demo/v1/secret/.", true},    {"/api/demo/v1/ secret", true},  {"/api/demo/v1/secret;a/.", true},
        {"/API/DEMO/V1/SECRET", false},     {"/api/demo/x/../v1/secret", false}, {"/api/demo/v1/x/y/../../secret", false},
        {"/api/demo/v1/secret/x/..", false}, {"/api/demo/v1/x/../../v1/secret", false}};
    // The object hides a secret in a value and one in a member name, and the shared piece
    // "Secret-" catches either. The digits test that a plain number is masked too.
    const std::vector<std::pair<std::string, std::string>> bodies = {  // body, the secret in it
        {R"(["Array-Secret-1"])", "Array-Secret-1"},
        {R"({"note": "Object-Secret-2", "Key-Secret-3": 1})", "Secret-"},
        {"738291046655", "738291046655"},
        {R"("String-Secret-4")", "String-Secret-4"}};
    // The level belongs to the whole process, so it is put back after each request.
    const std::int8_t before = skeleton::log::level();
    for (const auto& spelling : spellings) {
        for (const auto& [body, secret] : bodies) {
            // Runs from below the DEBUG level to above the usual ones, because a secret could also
            // slip out in a line of another level.
            for (int level = -1; level <= 5; ++level) {
                SCOPED_TRACE(spelling.path + " " + body + " at level " + std::to_string(level));
                http::Request request;
                request.method = "POST";
                request.path = request.target = spelling.path;
                request.body = body;
                request.headers.emplace("X-ROLE", "ADMIN");
                skeleton::log::setLevel(static_cast<std::int8_t>(level));
                ::testing::internal::CaptureStdout();
                ::testing::internal::CaptureStderr();
                const http::Response answer = router.serve(request);
                // Both streams are searched, so a line sent to stderr would be caught too.
                const std::string logged =
                    ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
                skeleton::log::setLevel(before);
                EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
                EXPECT_EQ(answer.body.find(secret), std::string::npos) << answer.body;
                EXPECT_EQ(answer.status, spelling.taken ? 204 : 404);
                // The request line appears at level 0 and below; above that there is nothing to
                // find, and only the absence of the secret counts.
                if (level <= 0) {
                    // A taken request shows the mask in place of its content. A refused one shows
                    // only the size, such as "<12 bytes>" for the twelve digits.
                    const std::string shown = spelling.taken ? "\"******\"" : "<" + std::to_string(body.size()) + " bytes>";
                    EXPECT_NE(logged.find("POST " + spelling.path + " ADMIN "), std::string::npos) << logged;
                    EXPECT_NE(logged.find(shown), std::string::npos) << logged;
                }
            }
        }
    }
}

TEST(ResponseWriters, ErrorBodyAndJsonAnswers) {
    ::testing::internal::CaptureStdout();
    http::Response response;
    // The message goes both into the answer and into the log, as the search at the end of the
    // capture shows.
    skeleton::WriteErrorResponse(std::string("no permission (bad passphrase)"), response, 400);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.contentType, "application/json; charset=UTF-8");
    EXPECT_EQ(response.body, "{\"error\":\"no permission (bad passphrase)\"}\n");

    http::Response untouched;
    // Without an error nothing happens: the given status 500 is ignored and the response keeps its
    // initial 200 and empty body.
    skeleton::WriteErrorResponse(std::nullopt, untouched, 500);
    EXPECT_EQ(untouched.status, 200);
    EXPECT_EQ(untouched.body, "");
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("| ERROR | error=no permission (bad passphrase)"), std::string::npos) << log;

    http::Response json;
    skeleton::WriteJSON(json, {{"name", "<a & b>"}});
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.contentType, "application/json; charset=UTF-8");
    // The characters <, > and & are written as Unicode escapes, so the JSON cannot be read as
    // markup, and a newline ends the body.
    EXPECT_EQ(json.body, "{\"name\":\"\\u003ca \\u0026 b\\u003e\"}\n");
}

}  // namespace
