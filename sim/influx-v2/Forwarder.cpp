#include "sim/influx-v2/Forwarder.h"

#include <sys/socket.h>

#include <limits>

namespace influxsim {

namespace {

// The strings are inserted into the JSON without escaping, so `code` and `message` must not
// contain quotes or backslashes.
void answerError(httplib::Response& response, int status, const std::string& code, const std::string& message) {
    response.status = status;
    response.set_content("{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}", "application/json");
}

// Over a Unix socket the client would name the socket's path as the host, which the database refuses.
httplib::Headers upstreamHeaders() {
    return {{"Host", "localhost"}};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitToken(const std::string& authorization) {
    const std::string scheme = "Token ";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The scheme must match exactly, including case and the single space.
    if (authorization.rfind(scheme, 0) != 0) {
        return std::nullopt;
    }
    const std::string token = authorization.substr(scheme.size());
    const auto colon = token.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    // The password may itself contain colons: "Token ann:a:b" gives user "ann" and password "a:b".
    return std::make_pair(token.substr(0, colon), token.substr(colon + 1));
}

// A missing precision arrives as an empty string and counts as nanoseconds; "ms" and "s" have the
// same name in both versions.
std::optional<std::string> oneXPrecision(const std::string& precision) {
    if (precision.empty() || precision == "ns") return "n";
    if (precision == "us") return "u";
    if (precision == "ms" || precision == "s") return precision;
    return std::nullopt;
}

Forwarder::Forwarder(Upstream given) : upstream(std::move(given)) {}

std::unique_ptr<httplib::Client> Forwarder::connect() const {
    {
        // The lock covers only the list. Moving the client out gives this request sole use of it,
        // and a new connection is set up without holding others back.
        std::lock_guard lock(idleMutex);
        if (!idle.empty()) {
            auto client = std::move(idle.back());
            idle.pop_back();
            return client;
        }
    }
    std::unique_ptr<httplib::Client> client;
    if (upstream.socketPath.empty()) {
        client = std::make_unique<httplib::Client>(upstream.host, upstream.port);
    } else {
        // With AF_UNIX, the host argument is taken as the socket's path.
        client = std::make_unique<httplib::Client>(upstream.socketPath);
        client->set_address_family(AF_UNIX);
    }
    // Without keep-alive the request says "Connection: close", and the database, when it refuses a
    // write from its headers alone (an unknown database), closes before reading the body: the body's
    // write then fails and the refusal is lost. Kept alive, it reads and discards the body first.
    client->set_keep_alive(true);
    // Set once per client; a reused one comes back from the idle list with these limits, in
    // seconds, still in place.
    client->set_connection_timeout(5, 0);
    client->set_read_timeout(30, 0);
    client->set_write_timeout(30, 0);
    return client;
}

void Forwarder::keep(std::unique_ptr<httplib::Client> client) const {
    std::lock_guard lock(idleMutex);
    // A client is created only when the list is empty, so the list never outgrows the largest
    // number of requests that ran at once.
    idle.push_back(std::move(client));
}

void Forwarder::install(httplib::Server& server) {
    // A writer keeps one connection for all its batches, as the database itself lets it: the
    // library's default of 5 requests a connection made a writer connect anew every fifth batch.
    // An idle connection still ends after the library's few seconds, as each holds a worker.
    server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
    server.Post("/api/v2/write", [this](const httplib::Request& request, httplib::Response& response) {
        write(request, response);
    });
    server.Get("/ping", [this](const httplib::Request&, httplib::Response& response) { ping(response); });
}

void Forwarder::write(const httplib::Request& request, httplib::Response& response) const {
    const auto credentials = splitToken(request.get_header_value("Authorization"));
    if (!credentials) {
        answerError(response, 401, "unauthorized", "a token of the form user:password is required");
        return;
    }
    const std::string bucket = request.get_param_value("bucket");
    if (bucket.empty()) {
        answerError(response, 400, "invalid", "bucket is required");
        return;
    }
    const auto precision = oneXPrecision(request.get_param_value("precision"));
    if (!precision) {
        answerError(response, 400, "invalid", "precision is not one of ns, us, ms, s");
        return;
    }
    // Bucket "plant" with precision "us" becomes db=plant and precision=u. append_query_params
    // encodes the values, so a password may contain characters such as '&'.
    const httplib::Params query{{"db", bucket}, {"precision", *precision}, {"u", credentials->first},
                                {"p", credentials->second}};
    const std::string path = httplib::append_query_params("/write", query);
    auto client = connect();
    auto result = client->Post(path, upstreamHeaders(), request.body, "text/plain; charset=utf-8");
    // False only when no HTTP answer arrived; an error status from the database is an answer and
    // is passed on below. Returning here destroys the client, which drops the failed connection.
    if (!result) {
        answerError(response, 503, "unavailable", "the database does not answer: " + httplib::to_string(result.error()));
        return;
    }
    response.status = result->status;
    // An answer without a body, such as a 204, is passed on without setting a content type.
    if (!result->body.empty()) {
        response.set_content(result->body, result->get_header_value("Content-Type"));
    }
    // Only a connection that answered is kept: after a failure the next request connects anew.
    keep(std::move(client));
}

void Forwarder::ping(httplib::Response& response) const {
    auto client = connect();
    auto result = client->Get("/ping", upstreamHeaders());
    if (!result) {
        answerError(response, 503, "unavailable", "the database does not answer");
        return;
    }
    // `result` owns its data, so it can still be read after the client has gone back to the list,
    // where another thread may take it.
    keep(std::move(client));
    response.status = result->status;
    response.set_header("X-Influxdb-Version", result->get_header_value("X-Influxdb-Version"));
}

}  // namespace influxsim
