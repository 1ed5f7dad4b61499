#pragma once

#include "common/http/HttpTypes.h"
#include "common/http/Router.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace http {

class Server;

namespace detail {
// The connections the server holds open now, for tests that check none is lost.
std::size_t openConnections(const Server& server);
// Endpoints run on at most this many threads at once; more requests at once
// wait for one.
inline constexpr std::size_t kMaxEndpointThreads = 256;
}  // namespace detail

// Runs before routing, on the request head (no body yet), on the server's
// loop thread: it must decide at once, without waiting on anything. An
// answer refuses the request: it is sent as it is, the endpoint does not
// run, the body is not read and the connection is closed.
using Interceptor = std::function<std::optional<Response>(const Request&)>;

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;                                // 0: any free port (see Server::port)
    std::string serverName = "veltra-http/1.0";  // first line of the framework's plain-text answers
    std::size_t maxBodyBytes = 16 * 1024 * 1024; // larger bodies get 413, unless the route has a limit of its own
    // The bytes that the bodies held in memory may hold together, across all
    // connections. Without it, each of 4,096 connections could make the
    // server hold a whole body: gigabytes on a gateway with 1 GiB of memory
    // for everything it runs. 32 MiB keeps the four REST programs together
    // within an eighth of that, and still holds two of the largest bodies a
    // route takes at once (16 MiB). A body that does not fit waits, reading
    // nothing, for room; meanwhile the body that has stalled longest gives
    // way to it (408), and after the read time-out it gets 503. Bodies
    // larger than the whole budget get 413. Streamed bodies are not held and
    // not counted.
    std::size_t bodyBudgetBytes = 32 * 1024 * 1024;
    std::size_t keepAliveMaxRequests = 1000;
    int keepAliveTimeoutSeconds = 5;
    int readTimeoutSeconds = 5;
    int writeTimeoutSeconds = 5;
    // Bounds on what a client may send before anything runs; each refusal
    // names the limit that refused it and closes the connection.
    std::size_t maxRequestLineBytes = 8192;   // 414
    std::size_t maxHeaderBytes = 32 * 1024;   // the whole head, request line included; 431
    std::size_t maxHeaderCount = 100;         // 431
    int headTimeoutSeconds = 10;              // from its first byte to the end of the head; 408
    int requestTimeoutSeconds = 60;           // from its first byte to the end of the body; 408
    // Open connections at most (fewer when the descriptor limit is lower:
    // some descriptors stay for the rest of the process). The next one is
    // answered 503, unless a connection has been waiting a while for its
    // head (or its next request): that one gives way, with 408 if it had begun.
    std::size_t maxConnections = 4096;
};

// The plain-text answer of the framework itself: four lines "server=",
// "code=", "description=", "message=", each ended by a line feed; the
// connection is closed after it.
Response frameworkAnswer(const std::string& serverName, int status, std::string_view message);

// An HTTP/1.1 server with our routing and framework answers. One thread
// (the one in run()) waits on every connection: it accepts them, reads
// request heads and buffered bodies, and sends what a worker could not send
// at once, so a slow client or a slow body costs a descriptor and a buffer,
// never a thread. Endpoints run on a bounded pool of worker threads, so a
// slow endpoint never delays another connection; a worker writes its answer
// and waits a moment for the connection's next request, unless other work
// waits for a thread: then it parks the connection in the pool, which gives
// whatever is ready first to the next free worker, so that more busy
// connections than threads take turns; a streaming route's endpoint reads
// its body on its worker. When no thread
// can be started the request is answered 503 and the server goes on.
// A request without Content-Length and Transfer-Encoding has an empty body;
// chunked is the only transfer coding taken (others get 501), and a folded
// header line gets 400. A body reaches the endpoint as it was sent, whatever
// its Content-Type (on a route that takes multipart/form-data, such a body is
// also split into Request::parts). The body of a GET, HEAD or OPTIONS request
// is read and dropped: the endpoint sees none. A path no route serves gets
// 404 without its body being read.
// stop() may be called from any thread at any time, also before run(); idle
// keep-alive connections are closed at once, requests under way are finished.
class Server {
public:
    Server(ServerOptions options, std::shared_ptr<const Router> router, Interceptor interceptor = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the listening socket. False when the address cannot be used
    // or the port is outside 0..65535; bindError() then tells why.
    bool bind();
    const std::string& bindError() const;
    // The port listened on (useful with port 0), 0 before a successful bind.
    int port() const;

    // Accepts and serves connections until stop(); returns once every
    // connection thread has ended.
    void run();
    void stop();

private:
    friend std::size_t detail::openConnections(const Server& server);
    class Engine;
    std::unique_ptr<Engine> engine_;
};

}  // namespace http
