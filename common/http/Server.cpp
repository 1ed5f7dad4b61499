#include "common/http/Server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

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

// What the handlers of one request tell the connection loop and the
// post-routing step; all of them run on the connection's own thread.
struct RequestFlags {
    bool closeConnection = false;
    bool withoutContentType = false;
};
thread_local RequestFlags requestFlags;

void closeOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) {
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

void ipAndPort(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    } else {
        port = 0;
    }
    ip = text;
}

// The connection's byte stream: buffered reads that give up on the read
// time-out or as soon as the server stops, writes with a time-out and
// without SIGPIPE.
class SocketStream final : public httplib::Stream {
public:
    SocketStream(int sock, int stopFd, int readTimeoutMs, int writeTimeoutMs)
        : sock_(sock), stopFd_(stopFd), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {}

    bool is_readable() const override { return buffered() > 0 || waitReadable(readTimeoutMs_); }

    bool is_writable() const override {
        pollfd fd{sock_, POLLOUT, 0};
        return pollRetry(&fd, 1, writeTimeoutMs_) > 0 && (fd.revents & POLLOUT);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (buffered() == 0) {
            if (!waitReadable(readTimeoutMs_)) {
                return -1;
            }
            if (size >= sizeof buffer_) {
                return receive(ptr, size);
            }
            ssize_t n = receive(buffer_, sizeof buffer_);
            if (n <= 0) {
                return n;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        std::size_t count = std::min(size, buffered());
        std::memcpy(ptr, buffer_ + begin_, count);
        begin_ += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        while (true) {
            ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            ipAndPort(address, ip, port);
        }
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            ipAndPort(address, ip, port);
        }
    }

    int socket() const override { return sock_; }

    // Waits for the next request of a keep-alive connection.
    bool waitForRequest(int timeoutMs) const { return buffered() > 0 || waitReadable(timeoutMs); }

private:
    std::size_t buffered() const { return end_ - begin_; }

    static int pollRetry(pollfd* fds, nfds_t count, int timeoutMs) {
        while (true) {
            int n = ::poll(fds, count, timeoutMs);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n;
        }
    }

    bool waitReadable(int timeoutMs) const {
        pollfd fds[2] = {{sock_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (pollRetry(fds, 2, timeoutMs) <= 0 || fds[1].revents != 0) {
            return false;
        }
        return fds[0].revents != 0;
    }

    ssize_t receive(char* ptr, size_t size) {
        while (true) {
            ssize_t n = ::recv(sock_, ptr, size, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n;
        }
    }

    int sock_;
    int stopFd_;
    int readTimeoutMs_;
    int writeTimeoutMs_;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// One thread per accepted connection. Finished threads are reaped when the
// next connection arrives; shutdown joins them all.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                            }),
                            done});
    }

    void shutdown() override {
        std::list<Entry> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& entry : threads) {
            entry.thread.join();
        }
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Entry> threads_;
};

// Closing a socket that still holds unread bytes makes the kernel reset the
// connection, and the peer may lose the answer it has not read yet (a
// refused upload, say). So: send FIN first, then read and drop what the peer
// still sends until it closes, for a bounded time and amount, or the stop.
void closeGracefully(int sock, int stopFd, std::size_t maxBytes) {
    ::shutdown(sock, SHUT_WR);
    constexpr auto kBudget = std::chrono::seconds(1);
    auto until = std::chrono::steady_clock::now() + kBudget;
    char scratch[16384];
    std::size_t drained = 0;
    while (drained <= maxBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd fds[2] = {{sock, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || fds[1].revents != 0) {
            break;
        }
        ssize_t got = ::recv(sock, scratch, sizeof scratch, 0);
        if (got <= 0) {
            break;
        }
        drained += static_cast<std::size_t>(got);
    }
    ::close(sock);
}

Request toRequest(const httplib::Request& in, bool withBody) {
    Request out;
    out.method = in.method;
    out.target = in.target;
    out.path = in.path;
    for (const auto& [name, value] : in.params) {
        out.query.emplace(name, value);
    }
    for (const auto& [name, value] : in.headers) {
        out.headers.emplace(name, value);
    }
    if (withBody) {
        out.body = in.body;
        if (in.is_multipart_form_data()) {
            out.multipart = true;
            for (const auto& [name, file] : in.files) {
                out.parts.push_back({file.name, file.filename, file.content_type, file.content});
            }
        }
    }
    return out;
}

void apply(Response&& from, httplib::Response& to) {
    to.status = from.status;
    to.body = std::move(from.body);
    if (!from.contentType.empty()) {
        to.set_header("Content-Type", from.contentType);
    } else if (!to.body.empty()) {
        requestFlags.withoutContentType = true;
    }
    for (auto& [name, value] : from.headers) {
        to.set_header(name, value);
    }
    if (from.closeConnection) {
        requestFlags.closeConnection = true;
        to.set_header("Connection", "close");
    }
}

}  // namespace

class Server::Engine final : public httplib::Server {
public:
    Engine(ServerOptions options, std::shared_ptr<const Router> router, Interceptor interceptor)
        : options_(std::move(options)), router_(std::move(router)), interceptor_(std::move(interceptor)) {
        stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        new_task_queue = [] { return new ConnectionThreads(); };
        set_payload_max_length(options_.maxBodyBytes);
        set_keep_alive_max_count(std::max<std::size_t>(1, options_.keepAliveMaxRequests));
        set_keep_alive_timeout(options_.keepAliveTimeoutSeconds);
        set_read_timeout(options_.readTimeoutSeconds);
        set_write_timeout(options_.writeTimeoutSeconds);
        set_tcp_nodelay(true);
        set_socket_options([this](int sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            closeOnExec(sock);
            candidateFd_ = sock;
        });
        set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            requestFlags = {};
            if (!interceptor_) {
                return HandlerResponse::Unhandled;
            }
            auto refusal = interceptor_(toRequest(req, false));
            if (!refusal) {
                return HandlerResponse::Unhandled;
            }
            refusal->closeConnection = true;
            apply(std::move(*refusal), res);
            return HandlerResponse::Handled;
        });
        auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { apply(serve(req), res); };
        Get(".*", Handler(dispatch));
        Delete(".*", Handler(dispatch));
        Options(".*", Handler(dispatch));
        Post(".*", Handler(dispatch));
        Put(".*", Handler(dispatch));
        Patch(".*", Handler(dispatch));
        // Answers cpp-httplib makes on its own (unreadable request line, body
        // over the limit) get the same plain-text form as ours.
        set_error_handler(HandlerWithResponse([this](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) {
                return HandlerResponse::Unhandled;
            }
            std::string message = res.status == 413 ? "Request body is larger than " +
                                                          std::to_string(options_.maxBodyBytes) + " bytes"
                                                    : std::string(reasonPhrase(res.status));
            apply(frameworkAnswer(options_.serverName, res.status, message), res);
            return HandlerResponse::Handled;
        }));
        set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
            if (requestFlags.withoutContentType) {
                res.headers.erase("Content-Type");
            }
        });
    }

    ~Engine() override {
        closeListenDup();
        if (stopFd_ >= 0) {
            ::close(stopFd_);
        }
    }

    bool bindSocket() {
        errno = 0;
        candidateFd_ = -1;
        bool ok;
        if (options_.port == 0) {
            ok = bind_to_any_port(options_.host) > 0;
        } else {
            ok = bind_to_port(options_.host, options_.port);
        }
        if (!ok) {
            bindError_ = errno != 0 ? std::strerror(errno) : "the address cannot be resolved";
            return false;
        }
        // cpp-httplib listens with a backlog of 5; a burst of clients would
        // then wait for SYN retries. Listening again only raises the backlog.
        ::listen(candidateFd_, SOMAXCONN);
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(candidateFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            std::string ip;
            ipAndPort(address, ip, port_);
        }
        // A descriptor of our own on the listening socket: stop() shuts the
        // socket down through it, which ends the accept loop, and it can never
        // name another file once cpp-httplib has closed its descriptor.
        std::lock_guard lock(listenMutex_);
        listenDup_ = fcntl(candidateFd_, F_DUPFD_CLOEXEC, 0);
        return true;
    }

    void runLoop() {
        {
            std::lock_guard lock(listenMutex_);
            if (stopping_ || listenDup_ < 0) {
                return;
            }
        }
        listen_after_bind();
        closeListenDup();
    }

    void requestStop() {
        if (stopping_.exchange(true)) {
            return;
        }
        if (stopFd_ >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
        }
        std::lock_guard lock(listenMutex_);
        if (listenDup_ >= 0) {
            ::shutdown(listenDup_, SHUT_RDWR);
        }
    }

    const std::string& bindError() const { return bindError_; }
    int boundPort() const { return port_; }

private:
    void closeListenDup() {
        std::lock_guard lock(listenMutex_);
        if (listenDup_ >= 0) {
            ::shutdown(listenDup_, SHUT_RDWR);
            ::close(listenDup_);
            listenDup_ = -1;
        }
    }

    Response serve(const httplib::Request& in) {
        Request request = toRequest(in, true);
        const Router::Route* route = router_ ? router_->route(request) : nullptr;
        if (route == nullptr) {
            return frameworkAnswer(options_.serverName, 404,
                                   "No mapping for HTTP-method: '" + request.method + "', URL: '" + request.target + "'");
        }
        try {
            return route->handler(request);
        } catch (const HttpError& e) {
            return frameworkAnswer(options_.serverName, e.status(), e.what());
        } catch (const std::exception& e) {
            return frameworkAnswer(options_.serverName, 500, e.what());
        } catch (...) {
            return frameworkAnswer(options_.serverName, 500, "Unknown error");
        }
    }

    bool process_and_close_socket(int sock) override {
        closeOnExec(sock);
        int yes = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        SocketStream stream(sock, stopFd_, options_.readTimeoutSeconds * 1000, options_.writeTimeoutSeconds * 1000);
        bool ok = true;
        std::size_t served = 0;
        const std::size_t maxRequests = std::max<std::size_t>(1, options_.keepAliveMaxRequests);
        while (!stopping_) {
            int waitMs = (served == 0 ? options_.readTimeoutSeconds : options_.keepAliveTimeoutSeconds) * 1000;
            if (!stream.waitForRequest(waitMs)) {
                break;
            }
            requestFlags = {};
            bool closed = false;
            bool last = served + 1 >= maxRequests || stopping_;
            ok = process_request(stream, last, closed, nullptr);
            ++served;
            if (!ok || closed || last || requestFlags.closeConnection) {
                break;
            }
        }
        closeGracefully(sock, stopFd_, options_.maxBodyBytes + 65536);
        return ok;
    }

    ServerOptions options_;
    std::shared_ptr<const Router> router_;
    Interceptor interceptor_;
    std::atomic<bool> stopping_{false};
    int stopFd_ = -1;
    int candidateFd_ = -1;
    int port_ = 0;
    std::string bindError_;
    std::mutex listenMutex_;
    int listenDup_ = -1;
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
