/*
 * Checks that createErrorResponse turns an error code into the right HTTP status and JSON body,
 * that it gives whole answers when called from two threads, and that route constants have their
 * full paths. The expected texts are spelled out, so they pin what clients receive.
 */
#include "sysdeck/api/ErrorTable.h"
#include "sysdeck/api/Routes.h"

#include <gtest/gtest.h>

#include <thread>

namespace veltra::qevo {
namespace {

TEST(SysdeckErrorTable, CodesGiveTheirStatusAndMessage) {
    struct Case {
        std::int32_t code;
        int status;
        std::string body;
    };
    // Several codes share a status, such as 1201 to 1210 with 400, so the code in the body is what
    // tells them apart. The last two, 4711 and 0, are unknown codes: they get status 500 and the
    // fallback message, and the body repeats the given code.
    for (const Case& c : std::vector<Case>{
             {1101, 500, R"({"code":1101,"message":"Internal server error"})"},
             {1102, 500, R"({"code":1102,"message":"Internal communication error"})"},
             {1103, 404, R"({"code":1103,"message":"Operation not supported"})"},
             {1104, 423, R"({"code":1104,"message":"Action locked"})"},
             {1150, 403, R"({"code":1150,"message":"Permission denied"})"},
             {1201, 400, R"({"code":1201,"message":"Parsing failed"})"},
             {1202, 400, R"({"code":1202,"message":"Data value invalid"})"},
             {1203, 400, R"({"code":1203,"message":"Data type invalid"})"},
             {1204, 400, R"({"code":1204,"message":"Enumeration value unknown"})"},
             {1205, 400, R"({"code":1205,"message":"Data value out of range"})"},
             {1206, 400, R"({"code":1206,"message":"Data value out of bounds"})"},
             {1207, 400, R"({"code":1207,"message":"Data set incomplete"})"},
             {1208, 400, R"({"code":1208,"message":"Data set not applicable"})"},
             {1209, 400, R"({"code":1209,"message":"Data set combination incompatible"})"},
             {1210, 400, R"({"code":1210,"message":"Data set unexpected"})"},
             {1301, 404, R"({"code":1301,"message":"Resource not found"})"},
             {1302, 405, R"({"code":1302,"message":"Method not allowed"})"},
             {1305, 400, R"({"code":1305,"message":"Query parameter name invalid"})"},
             {1306, 400, R"({"code":1306,"message":"Query parameter value invalid"})"},
             {4711, 500, R"({"code":4711,"message":"unrecognized error"})"},
             {0, 500, R"({"code":0,"message":"unrecognized error"})"},
         }) {
        const http::Response response = createErrorResponse(c.code);
        EXPECT_EQ(response.status, c.status) << c.code;
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.contentType, "application/json");
    }
}

// One thread asks for a known code and the other for an unknown one, so both paths can run side by
// side. Each writes only its own string, and the strings are read after both joins, so the test
// adds no data race of its own.
TEST(SysdeckErrorTable, FirstUseFromTwoThreadsGivesCompleteAnswers) {
    std::string a;
    std::string b;
    std::thread first([&] { a = createErrorResponse(1150).body; });
    std::thread second([&] { b = createErrorResponse(4711).body; });
    first.join();
    second.join();
    EXPECT_EQ(a, R"({"code":1150,"message":"Permission denied"})");
    EXPECT_EQ(b, R"({"code":4711,"message":"unrecognized error"})");
}

// The literals are the joined results, so a change in a shared base shows up here. Names in braces
// stay in the text as placeholders for path parameters.
TEST(SysdeckRoutes, AreBuiltFromTheirBases) {
    EXPECT_EQ(routes::kLicenseList, "veltra/v1/licenseInfo");
    EXPECT_EQ(routes::kLicenseOfComponent, "veltra/v1/licenseInfo/{componentName}");
    EXPECT_EQ(routes::kNetworkStore, "api/veltra/network/configuration/network/configuration/store");
    EXPECT_EQ(routes::kTimeConfiguration, "api/veltra/time/configuration");
    EXPECT_EQ(routes::kPing, "api/veltra/network/ping");
    EXPECT_EQ(routes::kFirmwareCancel, "api/veltra/firmware/{firmwareId}/install/cancel");
}

}  // namespace
}  // namespace veltra::qevo
