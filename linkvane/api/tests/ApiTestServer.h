#pragma once

// An ApiServer on a free port for endpoint tests, with the role header sent
// on every request.

#include "common/http/Json.h"
#include "common/testing/RawHttp.h"
#include "linkvane/api/ApiServer.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace apitest {

using TempDir = veltra::testing::TempDir;

class ApiTestServer {
public:
    explicit ApiTestServer(veltra::qevo::ApiServer::Dependencies deps)
        : server(veltra::qevo::ApiAddress{"127.0.0.1", 0}, std::move(deps)) {
        server.start();
        // The system picks the port, so its number is known once the server listens; without one
        // after five seconds, port is 0.
        port = server.waitUntilListening(std::chrono::seconds(5)).value_or(0);
    }
    ~ApiTestServer() { server.join(); }

    rawhttp::Reply call(const std::string& method, const std::string& path, const std::string& body = "",
                        const std::string& headers = "") {
        return rawhttp::request(port, method, path, body, "X-ROLE: ADMIN\r\n" + headers);
    }

    veltra::qevo::ApiServer server;
    int port = 0;
};

struct EndpointCase {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer;  // the whole body, or empty to skip the check
};

inline void expectAnswers(ApiTestServer& server, const std::vector<EndpointCase>& cases) {
    for (const auto& c : cases) {
        auto reply = server.call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body << "\n" << reply.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.path << " " << c.body;
        }
    }
}

// Bodies are compared byte for byte, hence no spaces: code 304 gives {"code":304,"message":...}.
inline std::string error(int code, const std::string& message) {
    return "{\"code\":" + std::to_string(code) + ",\"message\":" + http::quoteJson(message) + "}";
}

}  // namespace apitest
