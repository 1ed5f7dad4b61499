/*
 * Checks over HTTP how IODD files, data selectors and transform scripts are uploaded, listed,
 * replaced and removed, and with which status and error code bad requests are refused. The tests
 * build their server from the fixture's deps(), so requests work on the same store, selector and
 * script engine that the fixture holds. A test can therefore fill or inspect the store directly,
 * or announce a device over the shared event bus before it asks for a selector. The helpers build
 * upload bodies from the simulator's IODD files, intact or with one value changed.
 */
#include "linkvane/api/tests/ApiTestServer.h"
#include "linkvane/core/events/Events.h"
#include "linkvane/iodd/IoddStore.h"
#include "linkvane/pipeline/DataSelector.h"
#include "linkvane/pipeline/ScriptingEngine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace apitest;
using namespace veltra::qevo;

std::string readFile(const std::filesystem::path& path) {
    // Binary mode keeps line endings as they are, because a downloaded IODD is later compared byte
    // for byte with this text. A file that cannot be opened yields an empty string, not an error.
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string simIodd(const char* key) { return readFile(std::filesystem::path(LV_SOURCE_DIR) / "sim/iodds" / key / "iodd.xml"); }

// Changes the first occurrence only. When `from` does not occur, the text comes back unchanged, so
// a refusal case built with it depends on the exact attribute spelling in the simulator's IODD.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Each pair becomes one file part, with its first string used as both field name and file name.
// The boundary XyZ is written out here and has to match the one announced in kMultipart. An empty
// list leaves just the closing boundary.
std::string multipartBody(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body;
    for (const auto& [name, content] : parts) {
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name +
                ".xml\"\r\nContent-Type: application/xml\r\n\r\n" + content + "\r\n";
    }
    return body + "--XyZ--\r\n";
}

const std::string kMultipart = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
const std::string kXml = "Content-Type: application/xml\r\n";

// Stands in for the IODD lookup and gives the same items for whatever device is asked about. The
// value names are deliberately out of order and of mixed case, so that the sorting done by the
// selector shows in the answer.
class SelectorItems : public ISelectorIoddSource {
public:
    ProcessDataItemNames listProcessDataItems(std::uint16_t, std::uint32_t, const std::string&, std::uint8_t) override {
        return {{"b", "a", "A2", "A10"}, {"Switch"}};
    }
    bool ioddFileExists(std::uint16_t, std::uint32_t, const std::string&) override { return true; }
};

// `dir` is declared first, so it exists before `store` takes a path from it and is destroyed after
// the other members.
class PipelineEndpoints : public ::testing::Test {
protected:
    PipelineEndpoints() {
        std::filesystem::create_directories(dir.path() / "selectors");
        std::filesystem::create_directories(dir.path() / "scripts");
        // Selector and engine are created here, not in member initialisers, so that their
        // directories already exist when they receive the paths.
        selector = std::make_shared<DataSelector>(bus, (dir.path() / "selectors").string(),
                                                  std::make_shared<SelectorItems>());
        scripts = std::make_shared<ScriptingEngine>(bus, (dir.path() / "scripts").string());
    }

    // Selector and engine are shared with the fixture, while the store is passed as a plain
    // pointer. A server made from this must not outlive the fixture, which holds for a server
    // local to a test body.
    ApiServer::Dependencies deps() {
        ApiServer::Dependencies d;
        d.dataSelector = selector;
        d.scriptingEngine = scripts;
        d.ioddStore = &store;
        d.identityFile = (dir.path() / "device.json").string();
        return d;
    }

    // Announces a device on the given port of master1, so port 2 becomes known to the selector as
    // master1port2. The tests send their next request without waiting, so they rely on the event
    // having been handled when fire_event returns.
    void connect(std::int32_t port) {
        ConnectivityEvent event;
        event.masterName = "master1";
        event.port = port;
        event.vendorId = 1234;
        event.deviceId = 70001;
        event.iolRev = "1.1";
        bus->fire_event(event);
    }

    TempDir dir;
    std::shared_ptr<dp::event_bus> bus = std::make_shared<dp::event_bus>();
    Iodd::IoddStore store{dir.path() / "iodds"};
    std::shared_ptr<DataSelector> selector;
    std::shared_ptr<ScriptingEngine> scripts;
};

TEST_F(PipelineEndpoints, IoddFilesAreUploadedListedDownloadedAndDeleted) {
    ApiTestServer server(deps());
    const std::string first = simIodd("1234_70001_1.1");
    const std::string second = simIodd("1234_70003_1.0");
    expectAnswers(server, {{"GET", "/qevo/v1/iodds", "", 200, "[]"}});
    EXPECT_EQ(server.call("POST", "/qevo/v1/iodds/file", first, kXml).status, 204);
    // The part's field name is arbitrary: the upload succeeds with "anyName" just as an XML body
    // does on the single-file path.
    EXPECT_EQ(server.call("POST", "/qevo/v1/iodds/file/multi", multipartBody({{"anyName", second}}), kMultipart).status,
              204);
    auto list = server.call("GET", "/qevo/v1/iodds?vendorId=1234&revision=1.0");
    EXPECT_EQ(list.body, R"([{"vendorId":1234,"deviceId":70003,"ioLinkRevision":"1.0"}])");
    // Both entries have the same length, so the full list can be checked by size, whatever its
    // order. One entry of 57 characters in brackets makes 59; two entries, one comma and one pair
    // of brackets make 117, which is 2 * 59 - 1.
    EXPECT_EQ(server.call("GET", "/qevo/v1/iodds").body.size(), 2 * list.body.size() - 1);

    auto download = server.call("GET", "/qevo/v1/iodds/file?vendorId=1234&deviceId=70001&revision=1.1");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.headers["content-type"], "application/xml");
    EXPECT_EQ(download.body, first);

    EXPECT_EQ(server.call("DELETE", "/qevo/v1/iodds?vendorId=1234&deviceId=70001&revision=1.1").status, 204);
    expectAnswers(server, {
        {"GET", "/qevo/v1/iodds?deviceId=70001", "", 200, "[]"},
        {"DELETE", "/qevo/v1/iodds?vendorId=1234&deviceId=70001&revision=1.1", "", 404,
         error(301, "Resource not found")},
    });
}

// Pins down how lenient the query parsing is. A vendorId of 0 filters nothing, a leading plus sign
// and trailing letters are tolerated, but text without a leading number, a number too large to
// parse or a differently cased parameter name gives 400. For download and delete, a missing
// revision or an id that matches nothing gives 404.
TEST_F(PipelineEndpoints, IoddQueriesAreCheckedBeforeTheStoreIsTouched) {
    ASSERT_EQ(store.uploadIodd(simIodd("1234_70001_1.1")), 1);
    ApiTestServer server(deps());
    const std::string one = R"([{"vendorId":1234,"deviceId":70001,"ioLinkRevision":"1.1"}])";
    const std::string notFound = error(301, "Resource not found");
    expectAnswers(server, {
        {"GET", "/qevo/v1/iodds?vendorId=0", "", 200, one},
        {"GET", "/qevo/v1/iodds?vendorId=%2B1234", "", 200, one},
        {"GET", "/qevo/v1/iodds?vendorId=1234abc", "", 200, one},
        {"GET", "/qevo/v1/iodds?vendorId=66770", "", 200, "[]"},  // 1234 + 65536 matches nothing
        {"GET", "/qevo/v1/iodds?vendorId=abc", "", 400, error(306, "Query parameter value invalid")},
        {"GET", "/qevo/v1/iodds?vendorId=99999999999999999999", "", 400, error(306, "Query parameter value invalid")},
        {"GET", "/qevo/v1/iodds?revision=1.2", "", 400, error(306, "Query parameter value invalid")},
        {"GET", "/qevo/v1/iodds?revision=", "", 400, error(306, "Query parameter value invalid")},
        {"GET", "/qevo/v1/iodds?VendorId=1234", "", 400, error(305, "Query parameter name invalid")},
        {"GET", "/qevo/v1/iodds/file?vendorId=1234&deviceId=70001", "", 404, notFound},
        {"GET", "/qevo/v1/iodds/file?vendorId=66770&deviceId=70001&revision=1.1", "", 404, notFound},
        {"DELETE", "/qevo/v1/iodds?vendorId=66770&deviceId=70001&revision=1.1", "", 404, notFound},
        {"DELETE", "/qevo/v1/iodds?vendorId=1234&deviceId=70001&revision=1.0", "", 404, notFound},
    });
    // The refused deletes must leave the stored IODD alone. Cut to 16 bits, 66770 would turn into
    // 1234 and remove it.
    EXPECT_EQ(store.scanStore().size(), 1u);
}

// Every row is an upload that must fail, and they share one server and store, so anything stored
// by mistake shows up in the final check.
TEST_F(PipelineEndpoints, IoddUploadsAreRefusedWithTheirCodes) {
    ApiTestServer server(deps());
    const std::string iodd = simIodd("1234_70001_1.1");
    const std::string parsing = error(605, "IODD upload failed: parsing error");
    const std::string empty = error(208, "POST request without content");
    struct Upload {
        std::string path, body, headers;
        int status;
        std::string answer;
    };
    // The content type has to match exactly: even a charset suffix is refused as a parsing error.
    // Among the ids, 4294967295 still fits 32 bits but exceeds the 24-bit limit of 16777215, and
    // 65536 would become 0 if cut to 16 bits. The multi path takes exactly one non-empty part; two
    // valid parts are answered like an empty request.
    const Upload uploads[] = {
        {"/qevo/v1/iodds/file", iodd, "", 400, parsing},
        {"/qevo/v1/iodds/file", iodd, "Content-Type: application/xml; charset=utf-8\r\n", 400, parsing},
        {"/qevo/v1/iodds/file", iodd, "Content-Type: text/xml\r\n", 400, parsing},
        {"/qevo/v1/iodds/file", "", kXml, 400, empty},
        {"/qevo/v1/iodds/file", "<IODevice><unclosed>", kXml, 400, error(603, "IODD upload failed: IODD XML invalid")},
        // Ids outside IO-Link's 16-bit vendor and 24-bit device ids.
        {"/qevo/v1/iodds/file", replaced(iodd, "deviceId=\"70001\"", "deviceId=\"4294967295\""), kXml, 400,
         error(603, "IODD upload failed: IODD XML invalid")},
        {"/qevo/v1/iodds/file", replaced(iodd, "deviceId=\"70001\"", "deviceId=\"-5\""), kXml, 400,
         error(603, "IODD upload failed: IODD XML invalid")},
        {"/qevo/v1/iodds/file", replaced(iodd, "vendorId=\"1234\"", "vendorId=\"65536\""), kXml, 400,
         error(603, "IODD upload failed: IODD XML invalid")},
        {"/qevo/v1/iodds/file", replaced(iodd, "<ProfileRevision>1.1", "<ProfileRevision>1.2"), kXml, 415,
         error(606, "IODD upload failed: Incorrect IODD Revision")},
        {"/qevo/v1/iodds/file/multi", multipartBody({{"a", iodd}}), kXml, 400, parsing},
        {"/qevo/v1/iodds/file/multi", multipartBody({{"a", iodd}, {"b", iodd}}), kMultipart, 400, empty},
        // A body without any part is refused by the multipart reader itself.
        {"/qevo/v1/iodds/file/multi", "--XyZ--\r\n", kMultipart, 400, ""},
        {"/qevo/v1/iodds/file/multi", multipartBody({{"a", ""}}), kMultipart, 400, empty},
    };
    for (const auto& u : uploads) {
        auto reply = server.call("POST", u.path, u.body, u.headers);
        EXPECT_EQ(reply.status, u.status) << u.path << " " << u.headers;
        // An empty expected answer means that only the status is checked, as for the body the
        // multipart reader refuses.
        if (!u.answer.empty()) {
            EXPECT_EQ(reply.body, u.answer) << u.path << " " << u.headers;
        }
    }
    EXPECT_TRUE(store.scanStore().empty());
}

// Follows one port from unknown to connected to configured. The requests build on each other, so
// their order matters.
TEST_F(PipelineEndpoints, DataSelectorsAreSortedAndReplacedForConnectedDevices) {
    ApiTestServer server(deps());
    const std::string notFound = error(304, "deviceAlias not found");
    const std::string internal = error(101, "Internal server error");
    // Before the device is announced, reading gives 404 while writing gives 500, although both
    // name the same unknown port.
    expectAnswers(server, {
        {"GET", "/qevo/v1/dataselector/master1port2", "", 404, notFound},
        {"POST", "/qevo/v1/dataselector/master1port2", R"({"pdValues":[{"id":"a","enabled":true}]})", 500, internal},
    });
    connect(2);
    // The defaults enable process values and disable flags. They are sorted by byte value, which
    // puts A10 before A2 and capitals before small letters. An accepted POST replaces the whole
    // selection: A2 and A10 disappear, `a` without "enabled" counts as disabled, and of the two
    // entries for `b` the later one wins, so it ends up disabled.
    expectAnswers(server, {
        {"GET", "/qevo/v1/dataselector/master1port2", "", 200,
         R"({"pdValues":[{"id":"A10","enabled":true},{"id":"A2","enabled":true},{"id":"a","enabled":true},)"
         R"({"id":"b","enabled":true}],"boolFlags":[{"id":"Switch","enabled":false}]})"},
        {"POST", "/qevo/v1/dataselector/master1port2", "{}", 500, internal},
        {"POST", "/qevo/v1/dataselector/master1port2", R"({"pdValues":[],"boolFlags":[]})", 500, internal},
        {"POST", "/qevo/v1/dataselector/master1port2", R"({"pdValues":[{"enabled":true}]})", 500, ""},
        {"POST", "/qevo/v1/dataselector/master1port0", R"({"pdValues":[{"id":"a"}]})", 404, notFound},
        {"GET", "/qevo/v1/dataselector/master0port1", "", 404, notFound},
        {"GET", "/qevo/v1/dataselector/device1", "", 404, notFound},
        {"POST", "/qevo/v1/dataselector/master1port2",
         R"({"pdValues":[{"id":"b","enabled":true},{"id":"a"},{"id":"b","enabled":false}],)"
         R"("boolFlags":[{"id":"Switch","enabled":true}]})",
         204, ""},
        {"GET", "/qevo/v1/dataselector/master1port2", "", 200,
         R"({"pdValues":[{"id":"a","enabled":false},{"id":"b","enabled":false}],)"
         R"("boolFlags":[{"id":"Switch","enabled":true}]})"},
    });
}

// No device is connected in this test, so a script can be stored for a port that has none. An
// alias with master 0 is still refused.
TEST_F(PipelineEndpoints, ScriptsAreCheckedStoredListedAndRemoved) {
    ApiTestServer server(deps());
    const std::string script = "function transform(data)\n  data.seen = true\n  return data\nend\n";
    const std::string notFound = error(304, "deviceAlias not found");
    // The script for port 3 is stored before the one for port 1, yet the list starts with port 1,
    // so the listing does not follow upload order. scriptSize is the length of the text in bytes,
    // 62 here.
    expectAnswers(server, {
        {"GET", "/internal/qevo/v2/scripting", "", 200, "[]"},
        {"POST", "/internal/qevo/v2/scripting/master0port1/content/app", script, 404, notFound},
        {"POST", "/internal/qevo/v2/scripting/master1port1/content/app", "", 400,
         error(208, "POST request without content")},
        {"POST", "/internal/qevo/v2/scripting/master1port1/content/app", "x = 1", 400,
         error(10001, "no transform() function in lua script")},
        {"POST", "/internal/qevo/v2/scripting/master1port3/content/second", script, 204, ""},
        {"POST", "/internal/qevo/v2/scripting/master1port1/content/first", script, 204, ""},
        {"GET", "/internal/qevo/v2/scripting", "", 200,
         R"([{"deviceAlias":"master1port1","appName":"first","scriptSize":)" + std::to_string(script.size()) +
             R"(},{"deviceAlias":"master1port3","appName":"second","scriptSize":)" + std::to_string(script.size()) +
             "}]"},
        {"GET", "/internal/qevo/v2/scripting/master1port1", "", 200,
         R"({"deviceAlias":"master1port1","appName":"first","scriptSize":)" + std::to_string(script.size()) + "}"},
        {"GET", "/internal/qevo/v2/scripting/master1port2", "", 404, notFound},
        {"GET", "/internal/qevo/v2/scripting/master1port2/content", "", 404, notFound},
    });
    auto broken = server.call("POST", "/internal/qevo/v2/scripting/master1port1/content/app", "function transform(");
    EXPECT_EQ(broken.status, 400);
    // The message text after this prefix comes from the Lua check and is not compared in full.
    // Only the code, the start of the body and the absence of the "Error in script" wording are
    // fixed.
    EXPECT_EQ(broken.body.find(R"({"code":10001,"message":")"), 0u) << broken.body;
    EXPECT_EQ(broken.body.find("Error in script"), std::string::npos);

    // The broken upload went to this same port, so this also shows that a refused script leaves
    // the stored one untouched.
    auto content = server.call("GET", "/internal/qevo/v2/scripting/master1port1/content");
    EXPECT_EQ(content.status, 200);
    EXPECT_EQ(content.headers["content-type"], "text/x-lua");
    EXPECT_EQ(content.body, script);
    // curl's default content type is the form type; a script is stored as sent, whatever its size.
    const std::string large = script + "-- " + std::string(20000, 'x') + "\n";
    // A port holds one script: storing "big" replaces "first", though the app names differ.
    EXPECT_EQ(server.call("POST", "/internal/qevo/v2/scripting/master1port1/content/big", large,
                          "Content-Type: application/x-www-form-urlencoded\r\n")
                  .status,
              204);
    EXPECT_EQ(server.call("GET", "/internal/qevo/v2/scripting/master1port1/content").body, large);
    // The first DELETE removes the script; the second finds nothing and gives 404, so deletion is
    // not silently repeatable.
    expectAnswers(server, {
        {"DELETE", "/internal/qevo/v2/scripting/master1port1", "", 204, ""},
        {"DELETE", "/internal/qevo/v2/scripting/master1port1", "", 404, notFound},
        {"GET", "/internal/qevo/v2/scripting/master1port1", "", 404, notFound},
    });
}

}  // namespace
