/*
 * Checks path matching alone, then route selection on top of it. The first test runs a table of
 * patterns and paths through PathPattern and compares the captured variables. The second registers
 * routes on a Router and identifies the chosen one by its name; no handler is called.
 */
#include "common/http/Router.h"

#include <gtest/gtest.h>

namespace {

// `variables` holds the expected captures and is compared only when `matches` is true.
struct MatchCase {
    const char* pattern;
    const char* path;
    bool matches;
    std::map<std::string, std::string, std::less<>> variables;
};

TEST(PathPattern, MatchesSegmentBySegmentSkippingRunsOfSlashes) {
    // Empty segments are dropped before comparing, so "masters//ports" has one segment fewer than
    // "masters/{masterNumber}/ports" and fails: a variable cannot capture an empty text. A query
    // is ignored, and a leading or trailing slash in the pattern changes nothing. "1x" is captured
    // as it stands, since matching puts no type on a variable.
    const MatchCase cases[] = {
        {"qevo/v1/gateway/identification", "/qevo/v1/gateway/identification", true, {}},
        {"qevo/v1/gateway/identification", "/qevo/v1/gateway/identification/", true, {}},
        {"qevo/v1/gateway/identification", "//qevo/v1//gateway/identification", true, {}},
        {"qevo/v1/gateway/identification", "//qevo/v1//gateway/identification///", true, {}},
        {"qevo/v1/gateway/identification", "qevo/v1/gateway/identification", true, {}},
        {"qevo/v1/gateway/identification", "/qevo/v1/gateway/identification?x=1", true, {}},
        {"qevo/v1/gateway/identification", "/qevo/v1/gateway/identificationX", false, {}},
        {"qevo/v1/gateway/identification", "/qevo/v1/gateway", false, {}},
        {"qevo/v1/gateway/identification", "/qevo/v1/gateway/identification/more", false, {}},
        {"qevo/v1/gateway/identification", "/Qevo/v1/gateway/identification", false, {}},
        {"/qevo/v1/eip/", "/qevo/v1/eip", true, {}},
        {"qevo/v1/masters/{masterNumber}/ports", "/qevo/v1/masters/12/ports", true, {{"masterNumber", "12"}}},
        {"qevo/v1/masters/{masterNumber}/ports", "/qevo/v1/masters//ports", false, {}},
        {"qevo/v1/masters/{masterNumber}/ports", "/qevo/v1/masters/ports", false, {}},
        {"qevo/v1/masters/{m}/ports/{p}/configuration", "/qevo/v1/masters/1x/ports/y/configuration/", true,
         {{"m", "1x"}, {"p", "y"}}},
        {"internal/qevo/v2/scripting/{deviceAlias}", "/internal/qevo/v2/scripting/master1port1?a=b", true,
         {{"deviceAlias", "master1port1"}}},
        {"internal/qevo/v2/scripting/{deviceAlias}", "/internal/qevo/v2/scripting/", false, {}},
        {"internal/qevo/v2/scripting/{deviceAlias}", "/internal/qevo/v2/scripting/master1port1/content", false, {}},
    };
    for (const auto& c : cases) {
        http::PathPattern pattern(c.pattern);
        // Fresh for each case, so captures from an earlier path cannot leak into the comparison.
        std::map<std::string, std::string, std::less<>> variables;
        EXPECT_EQ(pattern.match(c.path, variables), c.matches) << c.pattern << " vs " << c.path;
        if (c.matches) {
            EXPECT_EQ(variables, c.variables) << c.path;
        }
    }
}

TEST(Router, ComparesMethodExactlyAndTheFirstRegisteredRouteWins) {
    http::Router router;
    // Makes a handler with its own status. The inner lambda copies `status` because it outlives
    // this call.
    auto answer = [](int status) { return [status](http::Request&) { http::Response response;
            response.status = status;
            return response; }; };
    router.add("GET", "qevo/v1/eip", "getEipInfos", answer(1));
    router.add("POST", "qevo/v1/eip", "connectEipMaster", answer(2));
    router.add("DELETE", "qevo/v1/eip", "disconnectEipMaster", answer(3));
    // Must be registered before "a/b": both fit GET /a/b, and the last check expects the earlier
    // one although the later is more specific. Swapping the two lines would make it yield
    // "constant".
    router.add("GET", "a/{x}", "variable", answer(4));
    router.add("GET", "a/b", "constant", answer(5));

    // Gives the chosen route's name, or an empty text when route() returns null, so a miss can be
    // compared like a hit. PUT misses because no route has that method, "get" because methods are
    // compared with case.
    auto routed = [&](const char* method, const char* path) -> std::string {
        http::Request request;
        request.method = method;
        request.path = path;
        const auto* route = router.route(request);
        return route ? route->name : "";
    };
    EXPECT_EQ(routed("GET", "/qevo/v1/eip"), "getEipInfos");
    EXPECT_EQ(routed("POST", "/qevo/v1/eip"), "connectEipMaster");
    EXPECT_EQ(routed("DELETE", "/qevo/v1/eip/"), "disconnectEipMaster");
    EXPECT_EQ(routed("PUT", "/qevo/v1/eip"), "");
    EXPECT_EQ(routed("get", "/qevo/v1/eip"), "");
    EXPECT_EQ(routed("GET", "/a/b"), "variable");
}

}  // namespace
