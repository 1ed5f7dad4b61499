#include "common/http/Server.h"

#include "common/http/Multipart.h"
#include "common/http/RequestParser.h"
#include "common/threads/FinishingThreads.h"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace http {

Response frameworkAnswer(const std::string& serverName, int status, std::string_view message) {
    std::string body;
    body.reserve(64 + message.size());
    body += "server=" + serverName + "\n";
    body += "code=" + std::to_string(status) + "\n";
    body += "description=";
    body += reasonPhrase(status);
    body += "\nmessage=";
    body += message;
    body += "\n";
    Response response = Response::withBody(status, std::move(body), "text/plain");
    response.closeConnection = true;
    return response;
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Descriptors kept for the rest of the process (files, MQTT, serial lines)
// however many clients connect.
constexpr std::size_t kReservedDescriptors = 128;
// A connection waiting this long for a head may give way to a new one when
// the connection cap is reached. A prompt client sends its head within this
// of connecting; clients reconnecting in a storm do not get to push each
// other out before they could have sent anything.
constexpr auto kEvictableAfter = 100ms;
constexpr auto kIdleWorkerKept = 10s;
// How long a worker waits for the next request of its keep-alive connection
// before the connection goes back to the loop: a busy client's next request
// usually comes within this, and handing over both ways costs two wake-ups.
constexpr int kKeepAliveGraceMs = 20;
constexpr std::size_t kReadChunk = 64 * 1024;

int pollRetry(pollfd* fds, nfds_t count, int timeoutMs) {
    while (true) {
        int n = ::poll(fds, count, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
}

int millisUntil(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000LL));
}

std::string serialize(const Response& response, bool close) {
    std::string out;
    out.reserve(128 + response.body.size());
    out += "HTTP/1.1 " + std::to_string(response.status) + " ";
    out += reasonPhrase(response.status);
    out += "\r\n";
    if (!response.contentType.empty()) {
        out += "Content-Type: " + response.contentType + "\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    if (response.status != 204 && response.status != 304) {
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    out += close ? "Connection: close\r\n\r\n" : "\r\n";
    out += response.body;
    return out;
}

// Log lines about a flood must not become a flood: one line a second at most,
// with the count of what was left out.
class RateLimitedLog {
public:
    void warn(const std::string& text) {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        if (now - last_ < 1s) {
            ++suppressed_;
            return;
        }
        if (suppressed_ > 0) {
            spdlog::warn("HTTP server: {} ({} more like it in the last second)", text, suppressed_);
        } else {
            spdlog::warn("HTTP server: {}", text);
        }
        suppressed_ = 0;
        last_ = now;
    }

private:
    std::mutex mutex_;
    Clock::time_point last_{};
    std::size_t suppressed_ = 0;
};

// Threads for requests. A finished job leaves its thread waiting a while for
// the next one, so keep-alive traffic does not start a thread per request.
class WorkerPool {
public:
    // False when no thread is idle and none can be started.
    bool submit(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        threads_.reapFinished();
        if (idle_ > jobs_.size()) {
            jobs_.push_back(std::move(job));
            wake_.notify_one();
            return true;
        }
        try {
            threads_.start([this] { work(); });
        } catch (const std::system_error&) {
            return false;
        }
        jobs_.push_back(std::move(job));
        return true;
    }

    // Runs what is queued, then joins every thread.
    void shutdown() {
        veltra::threads::FinishingThreads threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
            threads = threads_.takeAll();
        }
        threads.joinAll();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            if (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                lock.lock();
                continue;
            }
            if (stopping_) {
                break;
            }
            ++idle_;
            bool woken = wake_.wait_for(lock, kIdleWorkerKept, [&] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (!woken) {
                break;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    veltra::threads::FinishingThreads threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

struct Connection {
    enum class Phase { Head, Draining };

    Connection(int socket, const detail::HeadLimits& limits) : fd(socket), limits_(limits) { nextRequest(); }
    void nextRequest() {
        parser = std::make_unique<detail::RequestParser>(limits_);
        headStarted = false;
    }

    int fd;
    detail::HeadLimits limits_;
    detail::InputBuffer input;
    std::unique_ptr<detail::RequestParser> parser;
    Phase phase = Phase::Head;
    bool headStarted = false;
    Clock::time_point idleUntil;  // no byte of the next request by then: closed without an answer
    Clock::time_point waitingSince;  // in the loop's hands since
    Clock::time_point started;    // the first byte of the current request
    Clock::time_point headDeadline;
    Clock::time_point requestDeadline;
    Clock::time_point drainUntil;
    std::size_t drained = 0;
    std::size_t served = 0;
};

// Reads the rest of a streaming route's body for its handler.
class StreamedBody final : public BodyReader {
public:
    using Receive = std::function<void()>;  // waits for more bytes, throws HttpError on a deadline or close
    StreamedBody(Connection& connection, Receive receive) : connection_(connection), receive_(std::move(receive)) {}

    std::size_t read(char* data, std::size_t size) override {
        if (size == 0) {
            return 0;
        }
        while (true) {
            std::size_t produced = 0;
            auto result = connection_.parser->parseBody(connection_.input, data, size, produced);
            if (produced > 0) {
                return produced;
            }
            if (result == detail::RequestParser::Result::Done) {
                return 0;
            }
            if (result == detail::RequestParser::Result::Failed) {
                throw HttpError(connection_.parser->error().status, connection_.parser->error().message);
            }
            receive_();
        }
    }

private:
    Connection& connection_;
    Receive receive_;
};

}  // namespace

class Server::Engine {
public:
    Engine(ServerOptions options, std::shared_ptr<const Router> router, Interceptor interceptor)
        : options_(std::move(options)), router_(std::move(router)), interceptor_(std::move(interceptor)) {
        limits_ = {options_.maxRequestLineBytes, options_.maxHeaderBytes, options_.maxHeaderCount};
        stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        returnFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    ~Engine() {
        for (int fd : {listenFd_, stopFd_, returnFd_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    bool bindSocket() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        std::string service = std::to_string(options_.port);
        if (getaddrinfo(options_.host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
            bindError_ = "the address cannot be resolved";
            return false;
        }
        int error = 0;
        for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
            int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
            if (fd < 0) {
                error = errno;
                continue;
            }
            int yes = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (::bind(fd, at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
                listenFd_ = fd;
                break;
            }
            error = errno;
            ::close(fd);
        }
        freeaddrinfo(found);
        if (listenFd_ < 0) {
            bindError_ = std::strerror(error);
            return false;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
        }
        rlimit files{};
        capacity_ = options_.maxConnections;
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
            std::size_t usable = files.rlim_cur > kReservedDescriptors * 2 ? files.rlim_cur - kReservedDescriptors
                                                                           : files.rlim_cur / 2;
            capacity_ = std::min(capacity_, usable);
        }
        capacity_ = std::max<std::size_t>(capacity_, 1);
        return true;
    }

    void runLoop() {
        if (listenFd_ < 0 || stopping_) {
            return;
        }
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd_ < 0) {
            spdlog::error("HTTP server: epoll_create1 failed: {}", std::strerror(errno));
            return;
        }
        watch(listenFd_, nullptr);
        watch(stopFd_, &stopFd_);
        watch(returnFd_, &returnFd_);
        bool accepting = true;
        Clock::time_point acceptPausedUntil{};
        epoll_event events[256];
        while (!stopping_) {
            if (!accepting && Clock::now() >= acceptPausedUntil) {
                watch(listenFd_, nullptr);
                accepting = true;
            }
            int n = epoll_wait(epollFd_, events, 256, 100);
            if (n < 0 && errno != EINTR) {
                spdlog::error("HTTP server: epoll_wait failed: {}", std::strerror(errno));
                break;
            }
            for (int i = 0; i < n; ++i) {
                void* tag = events[i].data.ptr;
                if (tag == nullptr) {
                    if (!acceptAll()) {
                        // Out of descriptors: let the listen queue wait instead of spinning.
                        epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
                        accepting = false;
                        acceptPausedUntil = Clock::now() + 100ms;
                    }
                } else if (tag == &stopFd_) {
                    stopping_ = true;
                } else if (tag == &returnFd_) {
                    takeReturned();
                } else {
                    onReadable(*static_cast<Connection*>(tag));
                }
            }
            expireDeadlines();
        }
        ::shutdown(listenFd_, SHUT_RDWR);
        pool_.shutdown();
        takeReturned();
        for (auto& [fd, connection] : connections_) {
            closeNow(*connection);
        }
        connections_.clear();
        ::close(epollFd_);
        epollFd_ = -1;
    }

    void requestStop() {
        stopping_ = true;
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
    }

    const std::string& bindError() const { return bindError_; }
    int boundPort() const { return port_; }

private:
    void watch(int fd, void* tag) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = tag;
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
    }

    // ---- the loop's side: accepting, heads, refusals -------------------------

    bool acceptAll() {
        while (true) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    log_.warn(std::string("cannot accept a connection: ") + std::strerror(errno));
                    return false;
                }
                return true;
            }
            int yes = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            auto connection = std::make_unique<Connection>(fd, limits_);
            if (open_ >= capacity_ && !evictSlowHead()) {
                log_.warn("connection refused: " + std::to_string(capacity_) + " connections are open");
                ++open_;
                refuseFromLoop(std::move(connection), 503,
                               "More than " + std::to_string(capacity_) + " connections are open");
                continue;
            }
            ++open_;
            connection->idleUntil = Clock::now() + std::chrono::seconds(options_.readTimeoutSeconds);
            adopt(std::move(connection));
        }
    }

    // Makes room for a new connection: the one that has waited longest for
    // (the rest of) a head gives way, if that has been a while. A slow client
    // then never locks out a prompt one. False when there is none.
    bool evictSlowHead() {
        Connection* oldest = nullptr;
        auto now = Clock::now();
        for (auto& [fd, connection] : connections_) {
            if (connection->phase == Connection::Phase::Head && now - connection->waitingSince >= kEvictableAfter &&
                (oldest == nullptr || connection->waitingSince < oldest->waitingSince)) {
                oldest = connection.get();
            }
        }
        if (oldest == nullptr) {
            return false;
        }
        if (oldest->headStarted) {
            answerFromLoop(*oldest, 408, "Request head did not arrive in time");
        }
        // Closed at once: the point is to free its descriptor for the new one.
        closeFromLoop(*oldest);
        return true;
    }

    void adopt(std::unique_ptr<Connection> connection) {
        Connection* raw = connection.get();
        raw->waitingSince = Clock::now();
        connections_[raw->fd] = std::move(connection);
        watch(raw->fd, raw);
    }

    void onReadable(Connection& connection) {
        if (connection.phase == Connection::Phase::Draining) {
            drain(connection);
            return;
        }
        bool peerClosed = false;
        while (true) {
            // Read through the loop's own buffer: a thousand slow clients must
            // not hold a read-sized buffer each.
            ssize_t got = ::recv(connection.fd, loopBuffer_.data(), loopBuffer_.size(), 0);
            if (got > 0) {
                connection.input.append(loopBuffer_.data(), static_cast<std::size_t>(got));
                if (static_cast<std::size_t>(got) < loopBuffer_.size() ||
                    connection.input.size() > options_.maxHeaderBytes) {
                    break;
                }
                continue;
            }
            if (got == 0) {
                peerClosed = true;
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                peerClosed = true;
            }
            break;
        }
        advanceHead(connection, peerClosed);
    }

    void advanceHead(Connection& connection, bool peerClosed) {
        if (!connection.input.empty() && !connection.headStarted) {
            startRequest(connection);
        }
        if (!connection.input.empty()) {
            auto result = connection.parser->parseHead(connection.input);
            if (result == detail::RequestParser::Result::Failed) {
                answerFromLoop(connection, connection.parser->error().status, connection.parser->error().message);
                return;
            }
            if (result == detail::RequestParser::Result::Done) {
                dispatch(connection);
                return;
            }
        }
        if (peerClosed) {
            if (connection.headStarted) {
                answerFromLoop(connection, 400, "The connection was closed inside the request head");
            } else {
                closeFromLoop(connection);
            }
        }
    }

    void startRequest(Connection& connection) {
        connection.headStarted = true;
        connection.started = Clock::now();
        connection.headDeadline = connection.started + std::chrono::seconds(options_.headTimeoutSeconds);
        connection.requestDeadline = connection.started + std::chrono::seconds(options_.requestTimeoutSeconds);
    }

    // Hands a connection with a whole head to a worker.
    void dispatch(Connection& connection) {
        int fd = connection.fd;
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        auto owned = std::move(connections_[fd]);
        connections_.erase(fd);
        auto shared = std::shared_ptr<Connection>(std::move(owned));
        bool started = pool_.submit([this, shared] {
            try {
                serveOnWorker(*shared);
            } catch (const std::exception& e) {
                // Out of memory, say: this connection ends, the server goes on.
                log_.warn(std::string("a request failed: ") + e.what());
                ::close(shared->fd);
                --open_;
            }
        });
        if (!started) {
            log_.warn("no thread can be started for a request: answered 503");
            adopt(std::make_unique<Connection>(std::move(*shared)));
            answerFromLoop(*connections_[fd], 503, "No thread is free to serve the request");
        }
    }

    // A refusal small enough to go out without waiting, then the connection
    // is drained for a moment so the peer reads it instead of a reset.
    void answerFromLoop(Connection& connection, int status, const std::string& message) {
        std::string text = serialize(frameworkAnswer(options_.serverName, status, message), true);
        [[maybe_unused]] auto sent = ::send(connection.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(connection.fd, SHUT_WR);
        connection.phase = Connection::Phase::Draining;
        connection.drainUntil = Clock::now() + 1s;
        connection.input = {};
        if (open_ > capacity_ + kReservedDescriptors / 2) {
            // A flood: descriptors matter more than a polite close.
            connection.drainUntil = Clock::now();
        }
    }

    void refuseFromLoop(std::unique_ptr<Connection> connection, int status, const std::string& message) {
        Connection* raw = connection.get();
        adopt(std::move(connection));
        answerFromLoop(*raw, status, message);
    }

    void drain(Connection& connection) {
        char scratch[16384];
        while (true) {
            ssize_t got = ::recv(connection.fd, scratch, sizeof scratch, 0);
            if (got > 0) {
                connection.drained += static_cast<std::size_t>(got);
                if (connection.drained > options_.maxBodyBytes + 65536) {
                    break;
                }
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            break;
        }
        closeFromLoop(connection);
    }

    void closeFromLoop(Connection& connection) {
        int fd = connection.fd;
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        closeNow(connection);
        connections_.erase(fd);
    }

    void closeNow(Connection& connection) {
        ::close(connection.fd);
        --open_;
    }

    void expireDeadlines() {
        auto now = Clock::now();
        if (now - lastScan_ < 50ms) {
            return;
        }
        lastScan_ = now;
        std::vector<Connection*> idle;
        std::vector<Connection*> late;
        for (auto& [fd, connection] : connections_) {
            if (connection->phase == Connection::Phase::Draining) {
                if (now >= connection->drainUntil) {
                    idle.push_back(connection.get());
                }
            } else if (!connection->headStarted) {
                if (now >= connection->idleUntil) {
                    idle.push_back(connection.get());
                }
            } else if (now >= connection->headDeadline) {
                late.push_back(connection.get());
            }
        }
        for (auto* connection : idle) {
            closeFromLoop(*connection);
        }
        for (auto* connection : late) {
            answerFromLoop(*connection, 408,
                           "Request head did not arrive within " + std::to_string(options_.headTimeoutSeconds) +
                               " seconds");
        }
    }

    void takeReturned() {
        std::uint64_t count;
        [[maybe_unused]] auto got = ::read(returnFd_, &count, sizeof count);
        std::deque<std::unique_ptr<Connection>> returned;
        {
            std::lock_guard lock(returnMutex_);
            returned.swap(returned_);
        }
        for (auto& connection : returned) {
            if (stopping_) {
                closeNow(*connection);
                continue;
            }
            Connection* raw = connection.get();
            adopt(std::move(connection));
            // Bytes of the next request may have come with the last one.
            advanceHead(*raw, false);
        }
    }

    // ---- the worker's side: body, endpoint, answer ---------------------------

    void serveOnWorker(Connection& connection) {
        while (true) {
            bool keep = serveOne(connection);
            if (!keep || stopping_) {
                closeGracefully(connection);
                return;
            }
            connection.nextRequest();
            connection.idleUntil = Clock::now() + std::chrono::seconds(options_.keepAliveTimeoutSeconds);
            if (connection.input.empty()) {
                awaitBriefly(connection);
            }
            if (!connection.input.empty()) {
                startRequest(connection);
                auto result = connection.parser->parseHead(connection.input);
                if (result == detail::RequestParser::Result::Done) {
                    continue;  // a pipelined request, already here
                }
                if (result == detail::RequestParser::Result::Failed) {
                    send(connection, frameworkAnswer(options_.serverName, connection.parser->error().status,
                                                     connection.parser->error().message),
                         true);
                    closeGracefully(connection);
                    return;
                }
            }
            giveBack(connection);
            return;
        }
    }

    // Takes what arrives within the keep-alive grace, without blocking on more.
    void awaitBriefly(Connection& connection) {
        pollfd fds[2] = {{connection.fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (pollRetry(fds, 2, kKeepAliveGraceMs) <= 0 || fds[1].revents != 0 || (fds[0].revents & POLLIN) == 0) {
            return;
        }
        char* space = connection.input.prepare(kReadChunk);
        ssize_t got = ::recv(connection.fd, space, kReadChunk, MSG_DONTWAIT);
        connection.input.commit(got > 0 ? static_cast<std::size_t>(got) : 0);
    }

    void giveBack(Connection& connection) {
        connection.input.release();
        {
            std::lock_guard lock(returnMutex_);
            returned_.push_back(std::make_unique<Connection>(std::move(connection)));
        }
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(returnFd_, &one, sizeof one);
    }

    // Serves the request whose head is parsed; true when the connection may
    // carry another request.
    bool serveOne(Connection& connection) {
        auto& parser = *connection.parser;
        Request& request = parser.request();
        ++connection.served;
        bool keep = parser.keepAlive() && connection.served < std::max<std::size_t>(1, options_.keepAliveMaxRequests);
        if (interceptor_) {
            std::optional<Response> refusal;
            try {
                refusal = interceptor_(request);
            } catch (const std::exception& e) {
                refusal = frameworkAnswer(options_.serverName, 500, e.what());
            }
            if (refusal) {
                send(connection, *refusal, true);
                return false;
            }
        }
        const Router::Route* route = router_ ? router_->route(request) : nullptr;
        bool streaming = route != nullptr && route->streamsBody;
        if (streaming) {
            parser.setBodyLimit(route->streamLimits.maxBodyBytes);
            connection.requestDeadline =
                connection.started + std::chrono::seconds(std::max(1, route->streamLimits.timeoutSeconds));
        } else {
            parser.setBodyLimit(options_.maxBodyBytes);
        }
        Response response;
        try {
            if (!parser.declaredLengthFits()) {
                throw HttpError(parser.error().status, parser.error().message);
            }
            if (parser.expectsContinue()) {
                static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                writeAll(connection, kContinue);
            }
            if (!streaming) {
                readWholeBody(connection, request);
            }
            response = run(route, request, connection);
        } catch (const HttpError& e) {
            response = frameworkAnswer(options_.serverName, e.status(), e.what());
        }
        if (!parser.bodyDone()) {
            keep = false;  // the rest of the body is not ours to read
        }
        keep = keep && !response.closeConnection;
        return send(connection, response, !keep) && keep;
    }

    Response run(const Router::Route* route, Request& request, Connection& connection) {
        if (route == nullptr) {
            return frameworkAnswer(options_.serverName, 404,
                                   "No mapping for HTTP-method: '" + request.method + "', URL: '" + request.target + "'");
        }
        StreamedBody body(connection, [this, &connection] { receive(connection); });
        if (route->streamsBody) {
            request.bodyReader = &body;
        }
        try {
            Response response = route->handler(request);
            request.bodyReader = nullptr;
            return response;
        } catch (const HttpError& e) {
            request.bodyReader = nullptr;
            return frameworkAnswer(options_.serverName, e.status(), e.what());
        } catch (const std::exception& e) {
            request.bodyReader = nullptr;
            return frameworkAnswer(options_.serverName, 500, e.what());
        } catch (...) {
            request.bodyReader = nullptr;
            return frameworkAnswer(options_.serverName, 500, "Unknown error");
        }
    }

    void readWholeBody(Connection& connection, Request& request) {
        auto& parser = *connection.parser;
        while (true) {
            auto result = parser.parseBody(connection.input, request.body);
            if (result == detail::RequestParser::Result::Done) {
                break;
            }
            if (result == detail::RequestParser::Result::Failed) {
                throw HttpError(parser.error().status, parser.error().message);
            }
            receive(connection);
        }
        if (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS") {
            // Read to keep the framing, but these endpoints have always seen no
            // body, and a body means nothing for these methods.
            request.body.clear();
            return;
        }
        if (auto boundary = multipartBoundary(request.header("Content-Type").value_or(""))) {
            request.multipart = true;
            if (!parseMultipart(request.body, *boundary, request.parts)) {
                throw HttpError(400, "Malformed multipart/form-data body");
            }
        } else if (request.header("Content-Type").value_or("").find("multipart/form-data") == 0) {
            throw HttpError(400, "A multipart/form-data body needs a boundary");
        }
    }

    // Waits for more bytes of the current request and adds them to its input.
    void receive(Connection& connection) {
        while (true) {
            auto now = Clock::now();
            if (now >= connection.requestDeadline) {
                throw HttpError(408, "Request was not received within its deadline");
            }
            int waitMs = std::min(millisUntil(connection.requestDeadline), options_.readTimeoutSeconds * 1000);
            pollfd fds[2] = {{connection.fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            int ready = pollRetry(fds, 2, waitMs);
            if (fds[1].revents != 0) {
                throw HttpError(503, "The server is stopping");
            }
            if (ready == 0) {
                if (Clock::now() >= connection.requestDeadline) {
                    continue;
                }
                throw HttpError(408, "No request bytes arrived for " + std::to_string(options_.readTimeoutSeconds) +
                                         " seconds");
            }
            char* space = connection.input.prepare(kReadChunk);
            ssize_t got = ::recv(connection.fd, space, kReadChunk, 0);
            connection.input.commit(got > 0 ? static_cast<std::size_t>(got) : 0);
            if (got > 0) {
                return;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            throw HttpError(400, "The connection was closed before the whole body arrived");
        }
    }

    bool send(Connection& connection, const Response& response, bool close) {
        return writeAll(connection, serialize(response, close));
    }

    bool writeAll(Connection& connection, std::string_view text) {
        while (!text.empty()) {
            ssize_t sent = ::send(connection.fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                text.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd fds[2] = {{connection.fd, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
                if (pollRetry(fds, 2, options_.writeTimeoutSeconds * 1000) <= 0 || fds[1].revents != 0) {
                    return false;
                }
                continue;
            }
            return false;
        }
        return true;
    }

    // Closing a socket that still holds unread bytes makes the kernel reset
    // the connection, and the peer may lose the answer it has not read yet
    // (a refused upload, say). So: send FIN first, then read and drop what
    // the peer still sends until it closes, for a bounded time and amount.
    void closeGracefully(Connection& connection) {
        ::shutdown(connection.fd, SHUT_WR);
        auto until = Clock::now() + 1s;
        char scratch[16384];
        std::size_t drained = 0;
        while (drained <= options_.maxBodyBytes + 65536) {
            pollfd fds[2] = {{connection.fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            int left = millisUntil(until);
            if (left <= 0 || pollRetry(fds, 2, left) <= 0 || fds[1].revents != 0) {
                break;
            }
            ssize_t got = ::recv(connection.fd, scratch, sizeof scratch, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            drained += static_cast<std::size_t>(got);
        }
        ::close(connection.fd);
        --open_;
    }

    ServerOptions options_;
    detail::HeadLimits limits_{};
    std::shared_ptr<const Router> router_;
    Interceptor interceptor_;
    std::atomic<bool> stopping_{false};
    int stopFd_ = -1;
    int returnFd_ = -1;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int port_ = 0;
    std::size_t capacity_ = 0;
    std::atomic<std::size_t> open_{0};
    std::string bindError_;
    // Owned by the loop thread: connections waiting for (the rest of) a head, or draining.
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
    Clock::time_point lastScan_{};
    std::vector<char> loopBuffer_ = std::vector<char>(kReadChunk);
    std::mutex returnMutex_;
    std::deque<std::unique_ptr<Connection>> returned_;
    WorkerPool pool_;
    RateLimitedLog log_;
};

Server::Server(ServerOptions options, std::shared_ptr<const Router> router, Interceptor interceptor)
    : engine_(std::make_unique<Engine>(std::move(options), std::move(router), std::move(interceptor))) {}

Server::~Server() = default;

bool Server::bind() { return engine_->bindSocket(); }
const std::string& Server::bindError() const { return engine_->bindError(); }
int Server::port() const { return engine_->boundPort(); }
void Server::run() { engine_->runLoop(); }
void Server::stop() { engine_->requestStop(); }

}  // namespace http
