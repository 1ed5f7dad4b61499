#pragma once

#include "common/http/Multipart.h"
#include "common/http/engine/Engine.h"

#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace http {

// One client connection, owned by whatever waits on its behalf (a socket or
// timer operation of the loop, a job on a worker, the waiting list); it is
// gone, its descriptor closed, once the last of them let go.
class Server::Engine::Connection : public std::enable_shared_from_this<Connection>, public WorkerPool::Parked {
public:
    Connection(Engine& engine, tcp::socket socket)
        : engine_(engine), socket_(std::move(socket)), timer_(engine.ioContext_) {
        ++engine_.open_;
        error_code ignored;
        protocol_ = socket_.local_endpoint(ignored).protocol();
    }
    ~Connection() {
        if (heldFd_ >= 0) {
            ::close(heldFd_);
        }
        if (charged_ > 0) {
            engine_.giveRoom(charged_);
        }
        --engine_.open_;
    }

    // Between requests, kept for its next one without a worker.
    int socketFd() const override { return heldFd_; }
    void resume() override {
        auto guard = std::move(parkedGuard_);
        parkedGuard_.reset();
        runOnWorker(false);
    }
    void stayedQuiet() override {
        auto guard = std::move(parkedGuard_);
        parkedGuard_.reset();
        net::post(engine_.ioContext_, [self = shared_from_this()] {
            self->takeBack();
            self->awaitRequest(std::chrono::seconds(self->options().keepAliveTimeoutSeconds));
        });
    }

    // Waits for the first request of the connection.
    void start() { awaitRequest(std::chrono::seconds(engine_.options_.readTimeoutSeconds)); }

    // Answers with a framework answer and closes.
    void refuse(int status, const std::string& message) {
        respond(frameworkAnswer(engine_.options_.serverName, status, message), true);
    }

    // Closes at once to free the descriptor for a new client; a request begun
    // hears why, if the answer goes out without waiting.
    void giveWay() {
        if (phase_ == Phase::Body || headStarted_) {
            std::string text = serialize(frameworkAnswer(engine_.options_.serverName, 408,
                                                         phase_ == Phase::Body ? "Request body did not arrive in time"
                                                                               : "Request head did not arrive in time"),
                                         true);
            [[maybe_unused]] auto sent =
                ::send(socket_.native_handle(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        close();
    }

    void close() {
        leaveWaiting();
        leaveBodies();
        leaveRoomWaiters();
        dropBody();
        phase_ = Phase::Closed;
        ++timerGeneration_;
        timer_.cancel();
        error_code ignored;
        socket_.close(ignored);
    }

    bool idleSince(Clock::time_point before) const { return lastProgress_ <= before; }
    bool bodyStalledSince(Clock::time_point before) const { return bodyMoved_ <= before; }

    bool wantsLittleRoom() const { return roomNeeded() - std::min(roomNeeded(), charged_) <= kLittleRoom; }

    // On the loop, for a body waiting for room: true when it took room and
    // went on (it has left the waiting bodies then).
    bool takeRoomNow() {
        if (!makeRoom()) {
            return false;
        }
        leaveRoomWaiters();
        disarm();
        enterWaiting();  // its read time-out starts now
        advanceBody(false);
        return true;
    }

private:
    enum class Phase { Head, Body, Working, Writing, Draining, Closed };

    const ServerOptions& options() const { return engine_.options_; }

    // ---- waiting on the loop -------------------------------------------------

    void enterWaiting() {
        lastProgress_ = Clock::now();
        if (!waiting_) {
            place_ = engine_.waiting_.insert(engine_.waiting_.end(), shared_from_this());
            waiting_ = true;
        } else {
            engine_.waiting_.splice(engine_.waiting_.end(), engine_.waiting_, place_);
        }
    }

    void leaveWaiting() {
        if (waiting_) {
            waiting_ = false;
            engine_.waiting_.erase(place_);  // may drop the last owner but one: the caller holds another
        }
    }

    void arm(Clock::time_point deadline) {
        if (timerArmed_ && deadline == armedFor_) {
            return;
        }
        timerArmed_ = true;
        armedFor_ = deadline;
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this(), generation = ++timerGeneration_](error_code ec) {
            if (!ec && generation == self->timerGeneration_) {
                self->timerArmed_ = false;
                self->onDeadline();
            }
        });
    }

    void disarm() {
        if (timerArmed_) {
            timerArmed_ = false;
            ++timerGeneration_;
            timer_.cancel();
        }
    }

    void waitForBytes(Clock::time_point deadline) {
        arm(deadline);
        if (!readPending_) {
            readPending_ = true;
            socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
                self->readPending_ = false;
                if (!ec && self->phase_ != Phase::Closed) {
                    self->onReadable();
                }
            });
        }
    }

    void onReadable() {
        if (awaitingRoom_) {
            return;  // nothing is read until the body has room
        }
        bool peerClosed = false;
        std::vector<char>& buffer = engine_.loopBuffer_;
        while (true) {
            // Read through the loop's own buffer: a thousand slow clients must
            // not hold a read-sized buffer each.
            ssize_t got = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) {
                if (phase_ == Phase::Draining) {
                    drained_ += static_cast<std::size_t>(got);
                    if (drained_ > options().maxBodyBytes + 65536) {
                        close();
                        return;
                    }
                    continue;
                }
                input_.append(buffer.data(), static_cast<std::size_t>(got));
                if (static_cast<std::size_t>(got) < buffer.size() || input_.size() > options().maxHeaderBytes) {
                    break;
                }
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                peerClosed = true;
            }
            break;
        }
        switch (phase_) {
        case Phase::Draining:
            if (peerClosed) {
                close();
            } else {
                waitForBytes(drainUntil_);
            }
            return;
        case Phase::Head:
            enterWaiting();
            advanceHead(peerClosed);
            return;
        case Phase::Body:
            enterWaiting();
            advanceBody(peerClosed);
            return;
        default:
            return;
        }
    }

    void onDeadline() {
        switch (phase_) {
        case Phase::Head:
            if (!headStarted_) {
                close();  // no byte of a request by then: closed without an answer
            } else {
                refuse(408, "Request head did not arrive within " + std::to_string(options().headTimeoutSeconds) +
                                " seconds");
            }
            return;
        case Phase::Body:
            if (awaitingRoom_) {
                refuse(503, "The server is receiving as many request bodies as it can hold; try again later");
            } else if (Clock::now() >= requestDeadline_) {
                refuse(408, "Request was not received within its deadline");
            } else {
                refuse(408, "No request bytes arrived for " + std::to_string(options().readTimeoutSeconds) +
                                " seconds");
            }
            return;
        case Phase::Writing:
        case Phase::Draining:
            close();
            return;
        default:
            return;
        }
    }

    // ---- the request head ----------------------------------------------------

    void awaitRequest(std::chrono::seconds idle) {
        if (engine_.stopping_) {
            close();
            return;
        }
        nextRequest();
        phase_ = Phase::Head;
        idleUntil_ = Clock::now() + idle;
        enterWaiting();
        // Bytes of the next request may have come with the last one.
        advanceHead(false);
    }

    void beginRequest() {
        headStarted_ = true;
        started_ = Clock::now();
        headDeadline_ = started_ + std::chrono::seconds(options().headTimeoutSeconds);
        requestDeadline_ = started_ + std::chrono::seconds(options().requestTimeoutSeconds);
    }

    void nextRequest() {
        dropBody();
        parser_ = std::make_unique<detail::RequestParser>(engine_.limits_);
        headStarted_ = false;
    }

    void advanceHead(bool peerClosed) {
        if (!input_.empty() && !headStarted_) {
            beginRequest();
        }
        if (!input_.empty()) {
            auto result = parser_->parseHead(input_);
            if (result == detail::RequestParser::Result::Failed) {
                refuse(parser_->error().status, parser_->error().message);
                return;
            }
            if (result == detail::RequestParser::Result::Done) {
                onHead();
                return;
            }
        }
        if (peerClosed) {
            if (headStarted_) {
                refuse(400, "The connection was closed inside the request head");
            } else {
                close();
            }
            return;
        }
        input_.release();
        waitForBytes(headStarted_ ? headDeadline_ : idleUntil_);
    }

    // What a parsed head asks for next. Decided by whichever thread holds
    // the connection: the loop, or a worker that kept it for its next request.
    enum class Next { Refused, Streamed, Buffered };

    Next inspectHead(Response& refusal) {
        auto& parser = *parser_;
        Request& request = parser.request();
        ++served_;
        keep_ = parser.keepAlive() && served_ < std::max<std::size_t>(1, options().keepAliveMaxRequests);
        if (engine_.interceptor_) {
            std::optional<Response> refused;
            try {
                refused = engine_.interceptor_(request);
            } catch (const std::exception& e) {
                refused = frameworkAnswer(options().serverName, 500, e.what());
            }
            if (refused) {
                refusal = std::move(*refused);
                keep_ = false;
                return Next::Refused;
            }
        }
        route_ = engine_.router_ ? engine_.router_->route(request) : nullptr;
        if (route_ == nullptr) {
            // Answered at once: no endpoint would read the body.
            refusal = frameworkAnswer(options().serverName, 404,
                                      "No mapping for HTTP-method: '" + request.method + "', URL: '" + request.target +
                                          "'");
            return Next::Refused;
        }
        bool streaming = route_->streamsBody;
        // Read to keep the framing, but these endpoints have always seen no
        // body, and a body means nothing for these methods: it is not kept.
        discardBody_ = request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS";
        if (streaming) {
            parser.setBodyLimit(route_->streamLimits.maxBodyBytes);
            requestDeadline_ = started_ + std::chrono::seconds(std::max(1, route_->streamLimits.timeoutSeconds));
        } else if (discardBody_) {
            parser.setBodyLimit(options().maxBodyBytes);
        } else {
            std::size_t limit = route_->body.maxBytes > 0 ? route_->body.maxBytes : options().maxBodyBytes;
            // A body the whole budget cannot hold would wait for ever.
            parser.setBodyLimit(std::min(limit, options().bodyBudgetBytes));
        }
        if (!parser.declaredLengthFits()) {
            refusal = frameworkAnswer(options().serverName, parser.error().status, parser.error().message);
            return Next::Refused;
        }
        return streaming ? Next::Streamed : Next::Buffered;
    }

    void onHead() {
        leaveWaiting();
        disarm();
        Response refusal;
        Next next = inspectHead(refusal);
        if (next == Next::Refused) {
            respond(refusal, true);
            return;
        }
        proceed(next);
    }

    // On the loop, after the head: the go-ahead if the client waits for it,
    // then the body or the endpoint.
    void proceed(Next next) {
        auto go = [this, next] {
            if (next == Next::Streamed) {
                dispatch();
            } else {
                phase_ = Phase::Body;
                enterWaiting();
                advanceBody(false);
            }
        };
        if (parser_->expectsContinue()) {
            write(kContinue, go);
        } else {
            go();
        }
    }

    // ---- a buffered body, read on the loop ---------------------------------

    void advanceBody(bool peerClosed) {
        auto step = readBody();
        if (step == BodyStep::Done) {
            leaveWaiting();
            leaveBodies();
            disarm();
            dispatch();
            return;
        }
        if (step == BodyStep::Failed) {
            refuse(parser_->error().status, parser_->error().message);
            return;
        }
        if (peerClosed) {
            refuse(400, "The connection was closed before the whole body arrived");
            return;
        }
        if (step == BodyStep::NeedRoom) {
            waitForRoom();
            return;
        }
        noteBodyMoved();
        input_.release();
        waitForBytes(std::min(lastProgress_ + std::chrono::seconds(options().readTimeoutSeconds), requestDeadline_));
    }

    // ---- room for a buffered body ------------------------------------------

    enum class BodyStep { Done, NeedMore, NeedRoom, Failed };

    // Takes what the input holds of a buffered body, into room taken from the
    // server's budget first.
    BodyStep readBody() {
        detail::RequestParser::Result result;
        if (discardBody_) {
            result = parser_->skipBody(input_);
        } else if (!parser_->declaredLengthFits()) {
            result = detail::RequestParser::Result::Failed;
        } else if (!makeRoom()) {
            return BodyStep::NeedRoom;
        } else {
            result = parser_->parseBody(input_, parser_->request().body);
        }
        switch (result) {
        case detail::RequestParser::Result::Done: return BodyStep::Done;
        case detail::RequestParser::Result::NeedMore: return BodyStep::NeedMore;
        default: return BodyStep::Failed;
        }
    }

    // Room in the budget for all of a body of declared length, or for what
    // the input holds of a chunked one (growing as a string would). The body
    // is reserved to that room, so what it holds is what is counted.
    bool makeRoom() {
        if (parser_->bodyDone()) {
            return true;
        }
        std::string& body = parser_->request().body;
        std::optional<std::uint64_t> declared = parser_->declaredLength();
        std::size_t needed = roomNeeded();
        if (needed <= charged_) {
            return true;
        }
        // A chunked body grows as a string would, so that it is not copied
        // for every piece; in a tight budget it takes just what it needs.
        std::size_t target = declared ? needed : std::max(needed, 2 * body.capacity());
        if (!engine_.takeRoom(target - charged_)) {
            if (target == needed || !engine_.takeRoom(needed - charged_)) {
                return false;
            }
            target = needed;
        }
        charged_ = target;
        body.reserve(target);
        if (body.capacity() > charged_) {
            engine_.forceRoom(body.capacity() - charged_);
            charged_ = body.capacity();
        }
        return true;
    }

    // All of a body of declared length, or what the input holds of a chunked one.
    std::size_t roomNeeded() const {
        if (!parser_ || parser_->bodyDone()) {
            return 0;
        }
        std::optional<std::uint64_t> declared = parser_->declaredLength();
        return declared ? static_cast<std::size_t>(*declared) : parser_->request().body.size() + input_.size();
    }

    // The body and its room given back.
    void dropBody() {
        if (parser_) {
            std::string().swap(parser_->request().body);
            std::vector<Part>().swap(parser_->request().parts);
        }
        if (charged_ > 0) {
            std::size_t room = charged_;
            charged_ = 0;
            engine_.giveRoom(room);
        }
    }

    // On the loop: a body that holds room and waits for bytes is a candidate
    // for giving way; one that moved goes to the back.
    void noteBodyMoved() {
        if (charged_ == 0) {
            return;
        }
        std::size_t size = parser_->request().body.size();
        if (!inBodies_) {
            bodyPlace_ = engine_.bodies_.insert(engine_.bodies_.end(), shared_from_this());
            inBodies_ = true;
        } else if (size < bodyMark_ + kBodyMovingBytes) {
            return;
        } else {
            engine_.bodies_.splice(engine_.bodies_.end(), engine_.bodies_, bodyPlace_);
        }
        bodyMark_ = size;
        bodyMoved_ = Clock::now();
    }

    void leaveBodies() {
        if (inBodies_) {
            inBodies_ = false;
            engine_.bodies_.erase(bodyPlace_);  // the caller holds another owner
        }
    }

    // On the loop: the body waits, reading nothing, until room is given back
    // or a stalled body gives way; 503 when none came within the read
    // time-out.
    void waitForRoom() {
        phase_ = Phase::Body;
        leaveBodies();
        if (!waiting_) {
            enterWaiting();
        }
        if (!awaitingRoom_) {
            roomPlace_ = engine_.roomWaiters_.insert(engine_.roomWaiters_.end(), shared_from_this());
            awaitingRoom_ = true;
            ++engine_.roomWaiting_;
            arm(std::min(requestDeadline_, Clock::now() + std::chrono::seconds(options().readTimeoutSeconds)));
        }
        if (!engine_.admissionPosted_.exchange(true)) {
            net::post(engine_.ioContext_, [&engine = engine_] { engine.admitWaiting(); });
        }
    }

    void leaveRoomWaiters() {
        if (awaitingRoom_) {
            awaitingRoom_ = false;
            --engine_.roomWaiting_;
            engine_.roomWaiters_.erase(roomPlace_);  // the caller holds another owner
        }
    }

    // ---- the endpoint, on a worker ---------------------------------------------

    void dispatch() {
        phase_ = Phase::Working;
        // Out of the loop's poller while a worker has it: the loop is not woken
        // by every request a busy client sends.
        error_code ec;
        heldFd_ = socket_.release(ec);
        if (ec) {
            heldFd_ = -1;
            close();
            return;
        }
        if (!work(true)) {
            takeBack();
            engine_.log_.warn("no thread can be started for a request: answered 503");
            refuse(503, "No thread is free to serve the request");
        }
    }

    // Queues the connection for a worker, behind the requests already
    // waiting for one: with its request head parsed (`headParsed`), or with
    // bytes of its next request arrived or arriving. False when there is no
    // thread and none can be started.
    bool work(bool headParsed) {
        return engine_.pool_.submit([self = shared_from_this(), headParsed,
                                     guard = net::make_work_guard(engine_.ioContext_)] { self->runOnWorker(headParsed); });
    }

    void runOnWorker(bool headParsed) {
        std::function<void()> onLoop;
        try {
            onLoop = serveOnWorker(headParsed);
        } catch (const std::exception& e) {
            // Out of memory, say: this connection ends, the server goes on.
            engine_.log_.warn(std::string("a request failed: ") + e.what());
            onLoop = [self = shared_from_this()] { self->close(); };
        }
        if (onLoop) {
            net::post(engine_.ioContext_, [self = shared_from_this(), onLoop = std::move(onLoop)] {
                self->takeBack();
                onLoop();
            });
        }
    }

    // Parked between two requests in the pool, which holds the loop open meanwhile.
    bool park() {
        if (engine_.stopping_) {
            return false;
        }
        parkedGuard_.emplace(net::make_work_guard(engine_.ioContext_));
        if (!engine_.pool_.park(shared_from_this())) {
            parkedGuard_.reset();
            return false;
        }
        return true;
    }

    // Serves requests on a worker while they come quickly, writing the answers
    // straight to the socket; returns what the loop does next with the
    // connection: wait for its next request or body, write the rest of an
    // answer, or close it. Returns nothing when the connection went on
    // without the loop: queued again for a worker, or kept among the
    // connections between requests.
    std::function<void()> serveOnWorker(bool headParsed) {
        auto self = shared_from_this();
        if (!headParsed) {
            if (input_.empty() && !receiveNow()) {
                // Readable with nothing to read: closed by its peer. The loop sees to it.
                return [self] { self->awaitRequest(std::chrono::seconds(self->options().keepAliveTimeoutSeconds)); };
            }
            if (auto onLoop = takeNextRequest()) {
                return *onLoop;
            }
        }
        while (true) {
            Response response = serve();
            bool keep = keepsAfter(response, false);
            output_ = serialize(response, !keep);
            std::size_t sent = sendNow(output_);
            if (sent < output_.size() || !keep) {
                return [self, sent, keep] { self->finishWriting(sent, keep); };
            }
            nextRequest();
            if (input_.empty()) {
                Await next = awaitBriefly();
                // A connection that went quiet while others wait for threads
                // is parked too: the loop, which serves such a crowd last, is
                // kept for connections that went quiet for longer.
                bool parks = next == Await::GiveWay || (next == Await::Quiet && engine_.pool_.othersMayWait());
                if (parks && park()) {
                    return {};
                }
                if (next != Await::Came) {
                    return [self] { self->awaitRequest(std::chrono::seconds(self->options().keepAliveTimeoutSeconds)); };
                }
            }
            if (engine_.pool_.crowded()) {
                // Others wait for a thread: this request queues behind them.
                if (work(false)) {
                    return {};
                }
                return [self] { self->resumeHead(); };
            }
            if (auto onLoop = takeNextRequest()) {
                return *onLoop;
            }
        }
    }

    // On a worker, the head of the next request from what has arrived:
    // nothing when the request is ready for its endpoint, else what the loop
    // does with the connection.
    std::optional<std::function<void()>> takeNextRequest() {
        auto self = shared_from_this();
        beginRequest();
        auto result = parser_->parseHead(input_);
        if (result == detail::RequestParser::Result::Failed) {
            return [self] { self->refuse(self->parser_->error().status, self->parser_->error().message); };
        }
        if (result == detail::RequestParser::Result::NeedMore) {
            return [self] { self->resumeHead(); };
        }
        Response refusal;
        Next next = inspectHead(refusal);
        if (next == Next::Refused) {
            return [self, refusal = std::move(refusal)] { self->respond(refusal, true); };
        }
        if (parser_->expectsContinue()) {
            return [self, next] { self->proceed(next); };
        }
        if (next == Next::Buffered) {
            auto body = readBody();
            if (body == BodyStep::Failed) {
                return [self] { self->refuse(self->parser_->error().status, self->parser_->error().message); };
            }
            if (body == BodyStep::NeedRoom) {
                return [self] { self->waitForRoom(); };
            }
            if (body == BodyStep::NeedMore) {
                return [self] { self->proceed(Next::Buffered); };
            }
        }
        return std::nullopt;
    }

    // After an answer: the next request came (its bytes are in the input),
    // or none came within the keep-alive grace or the server is stopping
    // (the loop waits for it), or other work is ready for a thread (the
    // worker gives way, the connection is parked in the pool).
    enum class Await { Came, Quiet, GiveWay };

    // A busy client is served fastest by the worker that waits on its socket
    // alone (the kernel wakes that thread when the next request comes). It
    // does so while nothing else is ready for a thread: then it gives way.
    Await awaitBriefly() {
        if (engine_.stopping_) {
            return Await::Quiet;
        }
        auto until = Clock::now() + std::chrono::milliseconds(kKeepAliveGraceMs);
        // The pool is watched too only while other work may wait for a thread:
        // a descriptor that every waiting worker polls would cost each request
        // a lock that all of them share.
        nfds_t watched = engine_.pool_.othersMayWait() ? 3 : 2;
        while (true) {
            pollfd fds[3] = {{heldFd_, POLLIN, 0}, {engine_.stopFd_, POLLIN, 0}, {engine_.pool_.readyFd(), POLLIN, 0}};
            pollRetry(fds, watched, millisUntil(until));
            if ((fds[0].revents & POLLIN) != 0) {
                return receiveNow() ? Await::Came : Await::Quiet;
            }
            if (fds[1].revents != 0 || fds[0].revents != 0 || fds[2].revents == 0) {
                return Await::Quiet;
            }
            // Work is ready. A free worker takes it, unless there is none:
            // then one of the workers waiting so (each is woken) takes it
            // and gives way.
            if (engine_.pool_.anyIdle()) {
                watched = 2;
            } else if (engine_.pool_.takeReadyWork()) {
                return Await::GiveWay;
            }
        }
    }

    // Takes what has arrived, without waiting. True when bytes came.
    bool receiveNow() {
        // Through the thread's own buffer: sizing the input for a whole chunk
        // would clear that much memory for every small request. Left
        // uncleared, it holds in memory only the pages a request has filled,
        // however many workers there are.
        thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
        ssize_t got = ::recv(heldFd_, buffer.get(), kReadChunk, MSG_DONTWAIT);
        if (got <= 0) {
            return false;
        }
        input_.append(buffer.get(), static_cast<std::size_t>(got));
        return true;
    }

    // Writes what the socket takes now, without waiting.
    std::size_t sendNow(std::string_view text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            ssize_t n = ::send(heldFd_, text.data() + sent, text.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        return sent;
    }

    // The socket back in the loop's poller.
    void takeBack() {
        if (heldFd_ < 0) {
            return;
        }
        error_code ec;
        socket_.assign(protocol_, heldFd_, ec);
        if (ec) {
            ::close(heldFd_);
        }
        heldFd_ = -1;
    }

    // Back on the loop with a head begun on a worker.
    void resumeHead() {
        phase_ = Phase::Head;
        enterWaiting();
        advanceHead(false);
    }

    Response serve() {
        Request& request = parser_->request();
        StreamedBody body(*this);
        try {
            if (route_->streamsBody) {
                request.bodyReader = &body;
            } else {
                splitBody(request);
            }
            Response response = route_->handler(request);
            request.bodyReader = nullptr;
            return response;
        } catch (const HttpError& e) {
            request.bodyReader = nullptr;
            return frameworkAnswer(options().serverName, e.status(), e.what());
        } catch (const std::exception& e) {
            request.bodyReader = nullptr;
            return frameworkAnswer(options().serverName, 500, e.what());
        } catch (...) {
            request.bodyReader = nullptr;
            return frameworkAnswer(options().serverName, 500, "Unknown error");
        }
    }

    // A multipart/form-data body split into its parts, on a route that takes them.
    void splitBody(Request& request) {
        if (!route_->body.multipart) {
            return;
        }
        auto type = request.header("Content-Type").value_or("");
        if (auto boundary = multipartBoundary(type)) {
            request.multipart = true;
            if (!parseMultipart(request.body, *boundary, request.parts)) {
                throw HttpError(400, "Malformed multipart/form-data body, or one of more than " +
                                         std::to_string(kMaxBufferedParts) + " parts");
            }
        } else if (type.find("multipart/form-data") == 0) {
            throw HttpError(400, "A multipart/form-data body needs a boundary");
        }
    }

    // Reads the rest of a streaming route's body for its endpoint, on the
    // endpoint's thread: the loop leaves the socket alone meanwhile.
    class StreamedBody final : public BodyReader {
    public:
        explicit StreamedBody(Connection& connection) : connection_(connection) {}

        std::size_t read(char* data, std::size_t size) override {
            if (size == 0) {
                return 0;
            }
            auto& parser = *connection_.parser_;
            while (true) {
                std::size_t produced = 0;
                auto result = parser.parseBody(connection_.input_, data, size, produced);
                if (produced > 0) {
                    return produced;
                }
                if (result == detail::RequestParser::Result::Done) {
                    return 0;
                }
                if (result == detail::RequestParser::Result::Failed) {
                    throw HttpError(parser.error().status, parser.error().message);
                }
                connection_.receive();
            }
        }

    private:
        Connection& connection_;
    };

    // Waits for more bytes of a streamed body and adds them to the input.
    void receive() {
        int fd = heldFd_;
        while (true) {
            if (Clock::now() >= requestDeadline_) {
                throw HttpError(408, "Request was not received within its deadline");
            }
            int waitMs = std::min(millisUntil(requestDeadline_), options().readTimeoutSeconds * 1000);
            pollfd fds[2] = {{fd, POLLIN, 0}, {engine_.stopFd_, POLLIN, 0}};
            int ready = pollRetry(fds, 2, waitMs);
            if (fds[1].revents != 0) {
                throw HttpError(503, "The server is stopping");
            }
            if (ready == 0) {
                if (Clock::now() >= requestDeadline_) {
                    continue;
                }
                throw HttpError(408, "No request bytes arrived for " + std::to_string(options().readTimeoutSeconds) +
                                         " seconds");
            }
            char* space = input_.prepare(kReadChunk);
            ssize_t got = ::recv(fd, space, kReadChunk, MSG_DONTWAIT);
            input_.commit(got > 0 ? static_cast<std::size_t>(got) : 0);
            if (got > 0) {
                return;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            throw HttpError(400, "The connection was closed before the whole body arrived");
        }
    }

    // ---- the answer --------------------------------------------------------------

    // Sends the answer; the connection then carries the next request or is
    // closed, whichever the request, the answer and the server's state allow.
    void respond(const Response& response, bool close) {
        leaveWaiting();
        leaveBodies();
        leaveRoomWaiters();
        bool keep = keepsAfter(response, close);
        output_ = serialize(response, !keep);
        finishWriting(0, keep);
    }

    bool keepsAfter(const Response& response, bool close) const {
        return !close && keep_ && !response.closeConnection && parser_ && parser_->bodyDone() && !engine_.stopping_;
    }

    // Writes the answer from `sent` on, then waits for the next request or closes.
    void finishWriting(std::size_t sent, bool keep) {
        auto then = [this, keep] {
            if (keep) {
                awaitRequest(std::chrono::seconds(options().keepAliveTimeoutSeconds));
            } else {
                closeGracefully();
            }
        };
        if (sent < output_.size()) {
            write(std::string_view(output_).substr(sent), then);
        } else {
            then();
        }
    }

    template <typename Then>
    void write(std::string_view text, Then then) {
        phase_ = Phase::Writing;
        arm(Clock::now() + std::chrono::seconds(options().writeTimeoutSeconds));
        net::async_write(socket_, net::buffer(text),
                         [self = shared_from_this(), then = std::move(then)](error_code ec, std::size_t) {
                             if (self->phase_ == Phase::Closed) {
                                 return;
                             }
                             self->disarm();
                             if (ec) {
                                 self->close();
                             } else {
                                 then();
                             }
                         });
    }

    // Closing a socket that still holds unread bytes makes the kernel reset
    // the connection, and the peer may lose the answer it has not read yet
    // (a refused upload, say). So: send FIN first, then read and drop what
    // the peer still sends until it closes, for a bounded time and amount.
    void closeGracefully() {
        std::string().swap(output_);
        input_ = {};
        dropBody();
        parser_.reset();
        // In a flood, or when stopping, the descriptor matters more than a polite close.
        if (engine_.stopping_ || engine_.open_ > engine_.capacity_ + kReservedDescriptors / 2) {
            close();
            return;
        }
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        phase_ = Phase::Draining;
        drainUntil_ = Clock::now() + kDrainTime;
        waitForBytes(drainUntil_);
    }

    Engine& engine_;
    Engine::WaitingList::iterator place_;  // in the engine's waiting list, while waiting_
    bool waiting_ = false;
    tcp::socket socket_;
    tcp protocol_ = tcp::v4();
    int heldFd_ = -1;  // the socket, taken out of the loop's poller while a worker serves the connection
    std::optional<net::executor_work_guard<net::io_context::executor_type>> parkedGuard_;  // while parked
    net::steady_timer timer_;
    std::uint64_t timerGeneration_ = 0;
    bool timerArmed_ = false;
    Clock::time_point armedFor_{};
    bool readPending_ = false;
    Phase phase_ = Phase::Head;
    detail::InputBuffer input_;
    std::unique_ptr<detail::RequestParser> parser_;
    const Router::Route* route_ = nullptr;
    bool discardBody_ = false;  // the body is read and dropped
    std::size_t charged_ = 0;   // bytes of the budget the body holds
    Engine::ConnectionList::iterator bodyPlace_;  // in the engine's bodies_, while inBodies_
    bool inBodies_ = false;
    std::size_t bodyMark_ = 0;    // the body's size when it last moved
    Clock::time_point bodyMoved_{};
    Engine::ConnectionList::iterator roomPlace_;  // in the engine's roomWaiters_, while awaitingRoom_
    bool awaitingRoom_ = false;
    std::string output_;
    bool headStarted_ = false;
    bool keep_ = false;
    std::size_t served_ = 0;
    std::size_t drained_ = 0;
    Clock::time_point lastProgress_{};  // a byte arrived, or the connection came back to the loop
    Clock::time_point idleUntil_{};     // no byte of the next request by then: closed without an answer
    Clock::time_point started_{};       // the first byte of the current request
    Clock::time_point headDeadline_{};
    Clock::time_point requestDeadline_{};
    Clock::time_point drainUntil_{};
};

}  // namespace http
