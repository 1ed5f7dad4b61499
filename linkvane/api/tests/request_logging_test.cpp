// Values taken from requests reach linkvane's log escaped and bounded: a
// hostile path, query or body can neither start a log line of its own nor
// bring raw control characters or megabytes into the log.
#include "linkvane/api/tests/ApiTestServer.h"
#include "linkvane/api/tests/FakeMasters.h"
#include "linkvane/core/config/Configuration.h"
#include "common/testing/LogCapture.h"
#include "linkvane/iodd/IoddStore.h"
#include "linkvane/pipeline/DataSelector.h"
#include "linkvane/pipeline/ScriptingEngine.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace {

using namespace apitest;
using namespace veltra::qevo;

// Requests with control characters or megabytes in them go to an API server inside the test
// process, and the captured log is judged after each one. The encoders carry a value's bytes
// unchanged through a URL or a Lua literal, so the server sees the real control characters.
// firstForeignLine() then looks for a line the logger would not have written. The fixture supplies
// fake masters and temporary directories for the server to work on.
std::string percentEncoded(const std::string& text) {
    std::string out;
    // Unsigned, because isalnum() is undefined for negative values and a negative char would print
    // as more than two hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            // Three characters and the terminator: a newline becomes %0A.
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", c);
            out += code;
        }
    }
    return out;
}

// `text` as the inside of a Lua string literal: every byte as a decimal escape.
std::string luaEscaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // Lua reads up to three digits after the backslash, so \10 followed by a plain 1 would be
        // taken as \101. As every byte is escaped, a digit is never followed by a plain one, and
        // no padding is needed.
        out += '\\';
        out += std::to_string(c);
    }
    return out;
}

// A log text whose every line is one line the logger wrote: "[level] message",
// with no control character inside.
std::string firstForeignLine(const std::string& log) {
    // The whole line must match. A value's newline splits the log, and the rest, starting with
    // [2026-12-27, has no level in front and is caught. A carriage return stays within its line
    // and is caught as a control character.
    static const std::regex kLine(R"(\[(trace|debug|info|warning|error|critical)\] [^\x00-\x1f\x7f]*)");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_match(line, kLine)) {
            return line;
        }
    }
    return {};
}

class RequestLogging : public ::testing::Test {
protected:
    RequestLogging() {
        // Points the shared configuration at this test's directory, so that no test works on the
        // settings of another.
        Configuration::resetInstance(dir.path());
        // Both directories must exist before deps() hands them to the selector and the scripting
        // engine.
        std::filesystem::create_directories(dir.path() / "selectors");
        std::filesystem::create_directories(dir.path() / "scripts");
        host = masters->add(1, {1, 2, 3, 4});
        host->devices[1] = presentDevice();
        host->modes = {{1, {12, 0x10}}};
        iodds->parameters = {{"Vendor Name", 16, 0, 1}};
    }

    ApiServer::Dependencies deps() {
        ApiServer::Dependencies d;
        d.masters = masters;
        d.ioddParameters = iodds;
        // A plain pointer into the fixture, so a server built from these dependencies must not
        // outlive the test. Both tests keep theirs in an inner block.
        d.ioddStore = &store;
        // Each call builds a new selector and, below, a new scripting engine, both on the
        // fixture's one bus.
        d.dataSelector = std::make_shared<DataSelector>(bus, (dir.path() / "selectors").string(), nullptr);
        d.scriptingEngine = std::make_shared<ScriptingEngine>(bus, (dir.path() / "scripts").string());
        d.identityFile = (dir.path() / "device.json").string();
        return d;
    }

    // Declared first because the store's path is taken from it. It is also destroyed last, after
    // the members that use it.
    TempDir dir;
    std::shared_ptr<dp::event_bus> bus = std::make_shared<dp::event_bus>();
    Iodd::IoddStore store{dir.path() / "iodds"};
    std::shared_ptr<FakeMasters> masters = std::make_shared<FakeMasters>();
    std::shared_ptr<FakeIoddParameters> iodds = std::make_shared<FakeIoddParameters>();
    std::shared_ptr<FakeGatherer> host;
};

TEST_F(RequestLogging, HostileRequestValuesCannotForgeLogLinesOrCarryControlCharacters) {
    // A newline, a carriage return, a NUL, and terminal sequences that erase the line and go back
    // to its first column. The NUL value is given its length, since a string built from a plain
    // pointer would end at the \0; the minus 1 leaves out the literal's own terminator.
    const std::vector<std::string> hostile{
        "master1port1\n[2026-12-27 07:00:00.000] [info] FAKE LINE",
        "master1port1\r[info] FAKE LINE",
        std::string("master1port1\0[info] FAKE LINE", sizeof "master1port1\0[info] FAKE LINE" - 1),
        "master1port1\x1b[2K\x1b[1G[info] FAKE LINE",
    };
    const std::string lua = "function transform(data, units) return data, units end";
    // {method, path, body}: "{v}" is replaced by the value, percent-encoded in
    // paths and queries, "{json}" and "{lua}" escaped for JSON and Lua string
    // literals, "{raw}" as it is.
    struct Route {
        std::string method;
        std::string path;
        std::string body;
    };
    // The {raw} bodies are not valid JSON once filled, so they bring the value in through
    // malformed input, while {json} delivers it inside a well-formed string.
    const std::vector<Route> routes{
        {"GET", "/internal/qevo/v2/scripting/{v}", ""},
        {"DELETE", "/internal/qevo/v2/scripting/{v}", ""},
        {"GET", "/internal/qevo/v2/scripting/{v}/content", ""},
        {"POST", "/internal/qevo/v2/scripting/{v}/content/app", lua},
        {"POST", "/internal/qevo/v2/scripting/master1port2/content/{v}", lua},
        // A script whose check fails with a message of the script's own making.
        {"POST", "/internal/qevo/v2/scripting/master1port3/content/app", R"(error("{lua}"))"},
        {"GET", "/qevo/v1/dataselector/{v}", ""},
        {"POST", "/qevo/v1/dataselector/{v}", R"({"pdValues":[{"id":"a","enabled":true}]})"},
        {"GET", "/qevo/v1/devices/master1port1/parameters?accessRight={v}", ""},
        {"GET", "/qevo/v1/iodds?revision={v}", ""},
        {"POST", "/qevo/v1/masters/1/ports/1/configuration",
         R"({"mode":"IOLINK_AUTOSTART","iqConfiguration":"DIGITAL_INPUT","deviceAlias":"{json}"})"},
        {"POST", "/qevo/v1/mqtt/datarate", R"({"interval":{"value":250,"unit":"{json}"}})"},
        {"POST", "/qevo/v1/devices/master1port1/processdata/value", R"({"ioLink":{"value":[{raw}]}})"},
        {"POST", "/qevo/v1/devices/master1port1/parameters/24/value", R"({"value":[1,{raw}]})"},
        {"POST", "/qevo/v1/devices/master1port1/parameters/24/subindices/0/value", R"({"value":{raw}})"},
    };
    // Created outside the server's block, so it still captures while the server shuts down.
    veltra::testing::LogCapture log;
    {
        ApiTestServer server(deps());
        for (const auto& value : hostile) {
            for (const auto& route : routes) {
                auto fill = [&](std::string text, const std::string& mark, const std::string& by) {
                    // The search goes on behind the inserted text, so a value that contained the
                    // mark itself could not make this loop endless.
                    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
                        text.replace(at, mark.size(), by);
                    }
                    return text;
                };
                const std::string json = http::quoteJson(value);
                const std::string path = fill(route.path, "{v}", percentEncoded(value));
                // quoteJson() returns the value with its quotes; the first and last characters are
                // cut off because the templates have their own.
                const std::string body = fill(fill(fill(route.body, "{json}", json.substr(1, json.size() - 2)),
                                                   "{lua}", luaEscaped(value)),
                                              "{raw}", value);
                // Cleared before each request, so a failure names the request that caused it.
                log.clear();
                auto reply = server.call(route.method, path, body);
                // Any answer will do, as the routes may accept or refuse the value; the log is
                // what counts.
                EXPECT_NE(reply.status, 0) << route.method << " " << path;
                EXPECT_EQ(firstForeignLine(log.text()), "")
                    << route.method << " " << path << " " << body << "\n---\n" << log.text();
            }
        }
    }
}

TEST_F(RequestLogging, ABodyReachesTheLogOnlyUpToOneKibibyte) {
    veltra::testing::LogCapture log;
    {
        ApiTestServer server(deps());
        const std::string huge(3 * 1024 * 1024, 'x');
        // The first two bodies are well-formed JSON with one huge string, the third has the bare x
        // characters where a number belongs and can't be parsed.
        for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
                 {"/qevo/v1/masters/1/ports/1/configuration",
                  R"({"mode":"IOLINK_AUTOSTART","iqConfiguration":"DIGITAL_INPUT","deviceAlias":")" + huge + "\"}"},
                 {"/qevo/v1/mqtt/datarate", R"({"interval":{"value":250,"unit":")" + huge + "\"}}"},
                 {"/qevo/v1/devices/master1port1/processdata/value", R"({"ioLink":{"value":[)" + huge + "]}}"},
             }) {
            log.clear();
            server.call("POST", path, body);
            const std::string text = log.text();
            // The limit is for all lines of one request together, which leaves room for several
            // that each quote a shortened body. The full 3 MiB would exceed it 384 times over.
            EXPECT_LT(text.size(), 8u * 1024) << path;
            // Shortening must not break the line format either.
            EXPECT_EQ(firstForeignLine(text), "") << path;
        }
    }
}

}  // namespace
