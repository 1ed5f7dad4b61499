#pragma once

#include "common/http/RequestParser.h"
#include "common/http/Server.h"
#include "common/http/engine/Io.h"
#include "common/http/engine/RateLimitedLog.h"
#include "common/http/engine/WorkerPool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace http {

namespace engine {

// Descriptors kept for the rest of the process (files, MQTT, serial lines)
// however many clients connect.
constexpr std::size_t kReservedDescriptors = 128;
// A connection that has sent nothing for this long may give way to a new one
// when the connection cap is reached. A prompt client sends its head within
// this of connecting; clients reconnecting in a storm do not get to push each
// other out before they could have sent anything.
constexpr auto kEvictableAfter = 100ms;
constexpr std::size_t kReadChunk = 64 * 1024;
// How long a worker waits for the next request of its keep-alive connection
// before the connection goes back to the loop: a busy client's next request
// usually comes within this, and handing over both ways costs two wake-ups.
constexpr int kKeepAliveGraceMs = 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A refused or finished connection reads and drops what its peer still sends
// for this long, so the peer reads the answer instead of a reset.
constexpr auto kDrainTime = 1s;
// When a body waits for room in the budget, a body that has stalled this long
// gives way to it (408). A body on a working link does not pause that long;
// a trickle of a few bytes does not count as moving (kBodyMovingBytes).
constexpr auto kStalledBodyGivesWayAfter = 250ms;
constexpr std::size_t kBodyMovingBytes = 4096;
// How often bodies waiting for room look again while none was given back.
constexpr auto kRoomRetry = 100ms;
// Bodies that want no more room than this are let in before larger ones.
constexpr std::size_t kLittleRoom = 64 * 1024;

}  // namespace engine

// The engine's own files only: its parts are named as its own.
using namespace engine;

// One io_context, run by the thread in run(), does every socket wait: the
// accept, each connection's head and buffered body, the answers going out,
// the draining before a close. Only endpoints (and a streaming route's reads,
// which its endpoint does) run on the worker threads.
class Server::Engine {
public:
    class Connection;

    Engine(ServerOptions options, std::shared_ptr<const Router> router, Interceptor interceptor)
        : options_(std::move(options)), router_(std::move(router)), interceptor_(std::move(interceptor)) {
        limits_ = {options_.maxRequestLineBytes, options_.maxHeaderBytes, options_.maxHeaderCount};
        stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    ~Engine() {
        waiting_.clear();
        bodies_.clear();
        roomWaiters_.clear();
        if (stopFd_ >= 0) {
            ::close(stopFd_);
        }
    }

    bool bindSocket() {
        if (options_.port < 0 || options_.port > 65535) {
            bindError_ = "port " + std::to_string(options_.port) + " is outside 0..65535";
            return false;
        }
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
        int listenFd = -1;
        int family = AF_INET;
        for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
            int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
            if (fd < 0) {
                error = errno;
                continue;
            }
            int yes = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (::bind(fd, at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
                listenFd = fd;
                family = at->ai_family;
                break;
            }
            error = errno;
            ::close(fd);
        }
        freeaddrinfo(found);
        if (listenFd < 0) {
            bindError_ = std::strerror(error);
            return false;
        }
        error_code ec;
        acceptor_.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd, ec);
        if (ec) {
            ::close(listenFd);
            bindError_ = ec.message();
            return false;
        }
        port_ = acceptor_.local_endpoint(ec).port();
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
        if (!acceptor_.is_open()) {
            return;
        }
        accept();
        ioContext_.run();
        pool_.shutdown();
    }

    void requestStop() {
        stopping_ = true;
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
        pool_.releaseParked();
        net::post(ioContext_, [this] { stopFromLoop(); });
    }

    const std::string& bindError() const { return bindError_; }
    int boundPort() const { return port_; }
    std::size_t openConnections() const { return open_; }

private:
    friend class Connection;

    void accept();
    void stopFromLoop();

    // ---- the budget of buffered bodies ------------------------------------
    // Taken only as a whole: false, and nothing taken, when `bytes` do not fit.
    bool takeRoom(std::size_t bytes) {
        std::size_t used = bodyBytes_.load();
        do {
            if (bytes > options_.bodyBudgetBytes - std::min(used, options_.bodyBudgetBytes)) {
                return false;
            }
        } while (!bodyBytes_.compare_exchange_weak(used, used + bytes));
        return true;
    }
    // What an allocation rounded up beyond what was taken.
    void forceRoom(std::size_t bytes) { bodyBytes_ += bytes; }
    // From any thread.
    void giveRoom(std::size_t bytes) {
        bodyBytes_ -= bytes;
        if (roomWaiting_ > 0 && !admissionPosted_.exchange(true)) {
            net::post(ioContext_, [this] { admitWaiting(); });
        }
    }
    void admitWaiting();
    // Connections waiting on the loop for bytes of a request, the one that
    // has sent nothing for longest first: the candidates for giving way.
    using WaitingList = std::list<std::shared_ptr<Connection>>;
    using ConnectionList = std::list<std::shared_ptr<Connection>>;
    using StillSince = bool (Connection::*)(Clock::time_point) const;
    bool firstGivesWay(ConnectionList& connections, StillSince stillSince, Clock::duration bound);

    ServerOptions options_;
    detail::HeadLimits limits_{};
    std::shared_ptr<const Router> router_;
    Interceptor interceptor_;
    std::atomic<bool> stopping_{false};
    int stopFd_ = -1;  // readable once stop() was called, for endpoints reading a streamed body
    int port_ = 0;
    std::size_t capacity_ = 0;
    // Counted by each Connection as it is made and destroyed, nowhere else.
    std::atomic<std::size_t> open_{0};
    std::string bindError_;
    RateLimitedLog log_;
    WorkerPool pool_;
    net::io_context ioContext_{1};
    tcp::acceptor acceptor_{ioContext_};
    net::steady_timer acceptPause_{ioContext_};
    WaitingList waiting_;
    std::vector<char> loopBuffer_ = std::vector<char>(kReadChunk);
    // Bytes the buffered bodies of all connections hold, or have room for.
    std::atomic<std::size_t> bodyBytes_{0};
    // Bodies being received on the loop that hold room, the one that moved
    // least recently first: the candidates for giving way.
    ConnectionList bodies_;
    // Bodies waiting for room, in the order they came, without reading.
    ConnectionList roomWaiters_;
    std::atomic<std::size_t> roomWaiting_{0};
    std::atomic<bool> admissionPosted_{false};
    net::steady_timer roomTimer_{ioContext_};
    bool roomTimerArmed_ = false;
};

}  // namespace http
