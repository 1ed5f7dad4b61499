// The REST API of the running linkvane program, driven over HTTP.
#include "common/testing/RawHttp.h"
#include "linkvane/api/tests/ApiTestServer.h"
#include "common/testing/LinkvaneProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace apitest;
using namespace veltra::testing;
using namespace std::chrono_literals;

// Three tests start linkvane processes in temporary homes and judge them by their HTTP answers,
// exit status and log. The first covers roles, routing and error bodies, the second a start on a
// port already taken, the third the life of IODD files from upload to deletion. The IODD test
// takes its input from the simulator's own files, so downloads can be compared byte for byte with
// what was sent.
std::string simIodd(const char* key) {
    std::ifstream file(std::filesystem::path(LV_SOURCE_DIR) / "sim/iodds" / key / "iodd.xml", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Passing headers replaces the default as a whole, so a caller that adds a Content-Type must
// repeat the role, and "" sends neither.
rawhttp::Reply call(int port, const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& headers = "X-ROLE: ADMIN\r\n") {
    return rawhttp::request(port, method, path, body, headers);
}

TEST(LinkvaneRest, RoleCheckRoutingAndFrameworkAnswers) {
    TempDir home;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process is started with its path in the environment.
    std::ofstream(home.path() / "device.json") << R"({"macAddress1":"00:11:22:33:44:55","serialNumber":"S1"})";
    LinkvaneProcess linkvane(home.path(), {"LINKVANE_DEVICE_FILE=" + (home.path() / "device.json").string()});
    ASSERT_TRUE(linkvane.waitUntilServing()) << linkvane.logText();
    int port = linkvane.restPort();

    // With a valid role an unmapped path gets the framework's plain-text 404, not the JSON form
    // used for refusals below.
    auto unknown = call(port, "GET", "/qevo/v1/unknown");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "server=veltra-http/1.0\ncode=404\ndescription=Not Found\n"
                            "message=No mapping for HTTP-method: 'GET', URL: '/qevo/v1/unknown'\n");
    // A missing role, a wrong one and the right one in lower case are refused alike: the role is
    // compared case-sensitively.
    for (const std::string headers : {"", "X-ROLE: admin\r\n", "X-ROLE: GUEST\r\n"}) {
        auto refused = call(port, "GET", "/qevo/v1/masters", "", headers);
        EXPECT_EQ(refused.status, 403) << headers;
        EXPECT_EQ(refused.body, R"({"code": 150, "message": "Permission denied"})");
    }
    // Doubled and trailing slashes are ignored, so this reaches the same resource as the plain
    // path requested below.
    auto identification = call(port, "GET", "//qevo/v1//gateway/identification/");
    EXPECT_EQ(identification.status, 200);
    EXPECT_EQ(identification.body.find(R"({"macAddress":"00:11:22:33:44:55","serialNumber":"S1",)"), 0u)
        << identification.body;
    // Identification answers without any role, unlike the masters list above.
    EXPECT_EQ(call(port, "GET", "/qevo/v1/gateway/identification", "", "").status, 200);
    // The route matches but abc is no master number, hence 400 and not 404.
    EXPECT_EQ(call(port, "GET", "/qevo/v1/masters/abc/ports").status, 400);

    EXPECT_EQ(linkvane.terminate(), 0) << linkvane.logText();
    // Read only after the exit, so that the shutdown messages are in it.
    auto log = linkvane.logText();
    EXPECT_NE(log.find("Stopping API server..."), std::string::npos);
    EXPECT_NE(log.find("Done joining API threads."), std::string::npos);
}

// A second linkvane started by mistake would knock the first off the broker
// (both use one client id) and drive the same co-processor: it ends at once,
// says why, and never gets to its masters or the broker.
TEST(LinkvaneRest, AnAddressInUseEndsLinkvaneWithStatusOneBeforeItsMastersAndTheBroker) {
    TempDir home;
    LinkvaneProcess first(home.path());
    ASSERT_TRUE(first.waitUntilServing()) << first.logText();
    TempDir otherHome;
    // The third argument asks for the port the first process already holds. The separate home
    // keeps the two from sharing files.
    LinkvaneProcess blocked(otherHome.path(), {}, first.restPort());
    // Comparing with a filled optional demands a real exit with status 1; an empty result fails
    // too.
    EXPECT_EQ(blocked.waitForExit(10s), std::optional<int>(1)) << blocked.logText();
    const std::string log = blocked.logText();
    const std::string address = "127.0.0.1:" + std::to_string(first.restPort());
    EXPECT_NE(log.find("could not bind REST-API to " + address), std::string::npos) << log;
    EXPECT_NE(log.find("Start-up failed: the REST-API could not be served on " + address), std::string::npos) << log;
    // The process has ended and its log is final, so a text not found here can't turn up later.
    for (const char* never : {"initial start of master", "HostGatherer::run() called", "MQTT", "Initialized"}) {
        EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
    }
    // The first one goes on serving.
    EXPECT_EQ(call(first.restPort(), "GET", "/qevo/v1/masters").status, 200);
    EXPECT_EQ(first.terminate(), 0);
}

TEST(LinkvaneRest, IoddFilesRoundTrip) {
    TempDir home;
    LinkvaneProcess linkvane(home.path());
    ASSERT_TRUE(linkvane.waitUntilServing()) << linkvane.logText();
    int port = linkvane.restPort();
    // Two different devices, one for each way of uploading, so that each upload is read back on
    // its own.
    const std::string raw = simIodd("1234_70001_1.1");
    const std::string multi = simIodd("1234_70002_1.1");
    const std::string xml = "X-ROLE: ADMIN\r\nContent-Type: application/xml\r\n";
    const std::string form = "X-ROLE: ADMIN\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n";
    // Writes one form part without the closing delimiter. The caller appends --b0undary-- after
    // the last part, which lets the refusal below chain two parts in one body.
    auto part = [](const std::string& name, const std::string& content) {
        return "--b0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"iodd.xml\"\r\n\r\n" +
               content + "\r\n";
    };

    EXPECT_EQ(call(port, "POST", "/qevo/v1/iodds/file", raw, xml).status, 204);
    EXPECT_EQ(call(port, "POST", "/qevo/v1/iodds/file/multi", part("file", multi) + "--b0undary--\r\n", form).status,
              204);
    EXPECT_EQ(call(port, "GET", "/qevo/v1/iodds?vendorId=1234&deviceId=70002").body,
              R"([{"vendorId":1234,"deviceId":70002,"ioLinkRevision":"1.1"}])");
    auto download = call(port, "GET", "/qevo/v1/iodds/file?vendorId=1234&deviceId=70001&revision=1.1");
    EXPECT_EQ(download.headers["content-type"], "application/xml");
    // EXPECT_TRUE on the comparison keeps a failure from printing two whole XML documents.
    EXPECT_TRUE(download.body == raw) << "download differs from the upload";
    EXPECT_TRUE(call(port, "GET", "/qevo/v1/iodds/file?vendorId=1234&deviceId=70002&revision=1.1").body == multi);

    // The code here is the number inside the JSON body, not the HTTP status.
    struct Refusal {
        std::string path, body, headers;
        int code;
    };
    // In order: a wrong content type, an empty body, a form with two files instead of one, and XML
    // that breaks off.
    const Refusal refusals[] = {
        {"/qevo/v1/iodds/file", raw, "X-ROLE: ADMIN\r\nContent-Type: text/plain\r\n", 605},
        {"/qevo/v1/iodds/file", "", xml, 208},
        {"/qevo/v1/iodds/file/multi", part("a", raw) + part("b", raw) + "--b0undary--\r\n", form, 208},
        {"/qevo/v1/iodds/file", "<IODevice><ProfileHeader>", xml, 603},
    };
    for (const auto& r : refusals) {
        auto reply = call(port, "POST", r.path, r.body, r.headers);
        EXPECT_NE(reply.body.find("\"code\":" + std::to_string(r.code)), std::string::npos) << r.path << reply.body;
    }
    std::string revision12 = raw;
    // The 20 characters are the 17 of the tag plus the 3 of 1.1. If the text were missing,
    // replace() would throw on npos, so an unchanged file can't be uploaded unnoticed.
    revision12.replace(revision12.find("<ProfileRevision>1.1"), 20, "<ProfileRevision>1.2");
    auto unsupported = call(port, "POST", "/qevo/v1/iodds/file", revision12, xml);
    EXPECT_EQ(unsupported.status, 415);

    EXPECT_EQ(call(port, "DELETE", "/qevo/v1/iodds?vendorId=1234&deviceId=70001&revision=1.1").status, 204);
    // A filter that matches nothing gives an empty array, not an error.
    EXPECT_EQ(call(port, "GET", "/qevo/v1/iodds?deviceId=70001").body, "[]");
    // Deleting must also remove the directory on disk, which is named vendor, device and revision
    // joined by underscores.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/linkvane/iodds/1234_70001_1.1"));
    // An older file left there by another program is tolerated; only one written in the last 60
    // seconds fails. The existence check must come first, because last_write_time throws for a
    // missing file.
    EXPECT_FALSE(std::filesystem::exists("/tmp/iodd.xml") &&
                 std::filesystem::last_write_time("/tmp/iodd.xml") > std::filesystem::file_time_type::clock::now() - 60s);
    EXPECT_EQ(linkvane.terminate(), 0);
}

}  // namespace
