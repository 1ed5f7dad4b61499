#pragma once

// The version-2 write and ping endpoints in front of a 1.x database:
//   POST /api/v2/write?bucket=B&precision=P  (Authorization: Token user:password)
//     -> POST /write?db=B&precision=P'&u=user&p=password, the body unchanged
//   GET|HEAD /ping -> GET /ping
// The database's answer is passed back; without an answer the reply is 503.

#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace influxsim {

struct Upstream {
    std::string host = "127.0.0.1";  // TCP, when socketPath is empty
    int port = 8086;
    std::string socketPath;
};

// "user:password" split at the first colon; nothing without a colon.
std::optional<std::pair<std::string, std::string>> splitToken(const std::string& authorization);
// The 1.x name of a version-2 precision ("ns" -> "n", "us" -> "u"); nothing for an unknown one.
std::optional<std::string> oneXPrecision(const std::string& precision);

class Forwarder {
public:
    explicit Forwarder(Upstream upstream);
    // Installs the routes on `server` (one Forwarder may serve several listeners).
    void install(httplib::Server& server);

private:
    // A connection to the database: a kept one that is idle, else a new one.
    std::unique_ptr<httplib::Client> connect() const;
    // Keeps `client` for the next request (a writer's batches then reuse one connection).
    void keep(std::unique_ptr<httplib::Client> client) const;
    void write(const httplib::Request& request, httplib::Response& response) const;
    void ping(httplib::Response& response) const;

    Upstream upstream;
    mutable std::mutex idleMutex;
    mutable std::vector<std::unique_ptr<httplib::Client>> idle;
};

}  // namespace influxsim
