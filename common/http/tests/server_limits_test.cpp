// What reaches the server as raw bytes, malformed or hostile, and what it
// answers: each case gets its answer within the deadlines and leaves the
// server serving.
#include "common/http/Multipart.h"
#include "common/http/Server.h"

#include "common/testing/RawHttp.h"
#include "common/http/tests/RunningServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

using httptest::RunningServer;

// Writes each chunk as its size in hex, a line end, the data and another line end, then the
// zero-size chunk that ends the body. {"hel", "lo"} becomes "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n". An
// empty element would itself look like that last chunk and end the body early, so callers pass
// none.
std::string chunked(const std::vector<std::string>& chunks) {
    std::string body;
    for (const auto& chunk : chunks) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        body += size + chunk + "\r\n";
    }
    return body + "0\r\n\r\n";
}

// The handlers capture this and count through it, so an Endpoints has to outlive the server that
// runs them. The tests declare it before their RunningServer, which is therefore destroyed first.
// The counter is atomic because handlers run outside the test's own thread.
struct Endpoints {
    std::atomic<int> bodiless{0};
    std::shared_ptr<http::Router> router = std::make_shared<http::Router>();

    Endpoints() {
        for (const char* method : {"POST", "PUT", "DELETE"}) {
            router->add(method, "bodiless", "bodiless", [this](http::Request& request) {
                ++bodiless;
                return http::Response::withBody(200, "got " + std::to_string(request.body.size()), "text/plain");
            });
        }
        router->add("POST", "echo", "echo", [](http::Request& request) {
            return http::Response::withBody(200, request.body, "text/plain");
        });
        router->add("GET", "ok", "ok", [](http::Request&) { return http::Response::json(200, "{}"); });
    }
};

// Limits low enough to be crossed with a few kilobytes, and deadlines short enough for the silent
// cases to end quickly. The request-line limit lies below the head limit, so a line of about 2000
// bytes crosses the first and not the second, which tells 414 from 431.
http::ServerOptions tightOptions() {
    http::ServerOptions options;
    options.maxBodyBytes = 1000;
    options.maxRequestLineBytes = 1024;
    options.maxHeaderBytes = 4096;
    options.maxHeaderCount = 20;
    options.readTimeoutSeconds = 2;
    options.headTimeoutSeconds = 3;
    options.requestTimeoutSeconds = 4;
    return options;
}

TEST(ServerLimits, EveryMalformedOrOversizeRequestGetsItsAnswerAndTheServerKeepsServing) {
    Endpoints endpoints;
    RunningServer running(endpoints.router, tightOptions());
    ASSERT_TRUE(running.bound());
    // Thirty fields pass the limit of 20 but take only about 300 bytes, far below the 4096 allowed
    // for the head, so it must be the count that is refused and not the size.
    std::string manyHeaders;
    for (int i = 0; i < 30; ++i) {
        manyHeaders += "X-N" + std::to_string(i) + ": v\r\n";
    }
    struct Case {
        std::string name;
        std::string bytes;
        bool closeAfter;  // the client half-closes after sending
        int status;
        std::string message;  // a part of the answer's message line
    };
    // The oversize cases come in finished and unfinished form, since a server that waited for the
    // end of the line would answer the second with a time-out instead of 414 or 431. Likewise the
    // huge chunk and the Content-Length of 1001 must be refused on the announced size, as the
    // announced bytes never come. The two chunks of 600 each fit under 1000 and only their sum,
    // 1200, is too much.
    const Case cases[] = {
        {"bodiless POST", "POST /bodiless HTTP/1.1\r\nHost: x\r\n\r\n", false, 200, ""},
        {"bodiless PUT", "PUT /bodiless HTTP/1.1\r\nHost: x\r\n\r\n", false, 200, ""},
        {"bodiless DELETE", "DELETE /bodiless HTTP/1.1\r\nHost: x\r\n\r\n", false, 200, ""},
        {"form body is bytes", "POST /echo HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: 7\r\n\r\na=1&b=2", false, 200, ""},
        {"chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"hel", "lo"}),
         false, 200, ""},
        {"request line too long", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n", false, 414,
         "Request line is longer than 1024 bytes"},
        {"request line too long, unfinished", "GET /" + std::string(2000, 'a'), false, 414,
         "Request line is longer than 1024 bytes"},
        {"header line too long", "GET /ok HTTP/1.1\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n", false, 431,
         "Request head is larger than 4096 bytes"},
        {"endless header line", "GET /ok HTTP/1.1\r\nX-Big: " + std::string(5000, 'b'), false, 431,
         "Request head is larger than 4096 bytes"},
        {"too many headers", "GET /ok HTTP/1.1\r\n" + manyHeaders + "\r\n", false, 431,
         "Request has more than 20 header fields"},
        {"chunked body over the limit",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({std::string(600, 'c'), std::string(600, 'c')}),
         false, 413, "Request body is larger than 1000 bytes"},
        {"one huge chunk announced", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFF\r\nabc",
         false, 413, "Request body is larger than 1000 bytes"},
        {"Content-Length over the limit", "POST /echo HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", false, 413,
         "Request body is larger than 1000 bytes"},
        {"bad chunk size", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false,
         400, "Malformed request"},
        {"body shorter than Content-Length, then close", "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort",
         true, 400, "closed before the whole body arrived"},
        {"body shorter than Content-Length, then silence",
         "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort", false, 408, "No request bytes arrived"},
        {"negative Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, 400,
         "Malformed request"},
        {"duplicate Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
         false, 400, "Malformed request"},
        {"garbage", std::string("\x01\x02\xff garbage \x7f\r\n\r\n", 17), false, 400, "Malformed request"},
        {"head that never ends", "GET /ok HTTP/1.1\r\nHost: x\r\n", false, 408, "Request head did not arrive"},
        {"head ended by close", "GET /ok HTTP/1.1\r\nHost: x\r\n", true, 400, "closed inside the request head"},
        {"HTTP/1.0", "GET /ok HTTP/1.0\r\n\r\n", false, 200, ""},
        {"GET with a body, then another request", "GET /ok HTTP/1.1\r\nContent-Length: 4\r\n\r\nGET "
                                                   "GET /ok HTTP/1.1\r\nConnection: close\r\n\r\n", false, 200, ""},
    };
    for (const auto& c : cases) {
        // A connection of its own for each case, because the error answers close theirs and
        // leftover bytes of one case must not be read as the start of the next.
        rawhttp::Connection connection(running.port());
        ASSERT_TRUE(connection.send(c.bytes)) << c.name;
        // Half-closing keeps the reading side open for the answer. It also decides which answer is
        // due: the same short body gives 400 when the client closes and 408 when it merely falls
        // silent.
        if (c.closeAfter) {
            connection.shutdownWrite();
        }
        // Every deadline of the server is shorter than this.
        auto reply = connection.read(8000);
        EXPECT_EQ(reply.status, c.status) << c.name;
        // An empty message is found at position 0 of any body, so the cases expecting 200 are
        // judged by their status alone.
        EXPECT_NE(reply.body.find(c.message), std::string::npos) << c.name << ": " << reply.body;
        // Once a request is malformed or cut off, the server can't tell where a next one would
        // begin on that connection, so the answer has to announce the close.
        if (c.status >= 400) {
            EXPECT_EQ(reply.headers["connection"], "close") << c.name;
        }
        // Asked on a new connection while the case's own is still in scope, so a server brought
        // down or blocked by the case is noticed under that case's name.
        EXPECT_EQ(rawhttp::get(running.port(), "/ok").status, 200) << "after " << c.name;
    }
    // Only the first three cases use this path, so 3 means each of them reached the endpoint
    // exactly once.
    EXPECT_EQ(endpoints.bodiless, 3);
}

TEST(ServerLimits, AHeadGetsTheSameAnswerWhetherItArrivesAtOnceOrInPieces) {
    Endpoints endpoints;
    RunningServer running(endpoints.router, tightOptions());  // request line 1024, head 4096
    struct Case {
        std::string name;
        std::string first;
        std::string rest;
        int status;
        std::string message;
    };
    // Each head is split where a limit could be misapplied. The first leaves an unfinished header
    // line of some 2000 bytes waiting, which must not be measured against the 1024 of a request
    // line. In the other two the first piece is within its limit, 3000 of 4096 and 800 of 1024,
    // and only the rest goes past it, so the bytes of both pieces have to be counted together.
    const Case cases[] = {
        {"header line longer than a request line may be",
         "GET /ok HTTP/1.1\r\nX-Role: ADMIN\r\nX-Big: " + std::string(2000, 'c'), "\r\nConnection: close\r\n\r\n", 200,
         ""},
        {"header line over the head's limit", "GET /ok HTTP/1.1\r\nX-Big: " + std::string(3000, 'c'),
         std::string(2000, 'c') + "\r\n\r\n", 431, "Request head is larger than 4096 bytes"},
        {"request line over its limit", "GET /" + std::string(800, 'a'), std::string(800, 'a') + " HTTP/1.1\r\n\r\n",
         414, "Request line is longer than 1024 bytes"},
    };
    for (const auto& c : cases) {
        for (bool pieces : {false, true}) {
            rawhttp::Connection connection(running.port());
            if (pieces) {
                ASSERT_TRUE(connection.send(c.first)) << c.name;
                // Without a pause TCP could deliver both pieces in one read, and the case would
                // repeat the one sent at once. 300 ms is well within the 2 s read time-out, so the
                // wait itself causes no 408.
                std::this_thread::sleep_for(300ms);
                connection.send(c.rest);
            } else {
                ASSERT_TRUE(connection.send(c.first + c.rest)) << c.name;
            }
            auto reply = connection.read(8000);
            EXPECT_EQ(reply.status, c.status) << c.name << (pieces ? ", in pieces" : ", at once");
            EXPECT_NE(reply.body.find(c.message), std::string::npos) << c.name << ": " << reply.body;
        }
    }
}

TEST(ServerLimits, BodilessRequestsAreServedWithoutWaitingForABody) {
    Endpoints endpoints;
    RunningServer running(endpoints.router, {});  // read time-out 5 s
    rawhttp::Connection connection(running.port());
    // All three requests share one connection, so each answer must also leave it open and in step
    // for the next. "got 0" shows that the endpoint ran with an empty body rather than being
    // skipped.
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        auto started = std::chrono::steady_clock::now();
        auto reply = connection.exchange(std::string(method) + " /bodiless?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 4000);
        EXPECT_EQ(reply.status, 200) << method;
        EXPECT_EQ(reply.body, "got 0") << method;
        // Far below the read time-out the old layer sat out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << method;
    }
}

TEST(ServerLimits, BodiesReachTheEndpointAsBytesWhateverTheirTypeAndPipelinedRequestsAreServedInOrder) {
    Endpoints endpoints;
    RunningServer running(endpoints.router, {});
    const std::string script(20000, 's');  // far over any form-field limit
    auto reply = rawhttp::request(running.port(), "POST", "/echo", script,
                                  "Content-Type: application/x-www-form-urlencoded\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, script);
    rawhttp::Connection connection(running.port());
    // Both requests go out in one write, so the server already holds the second while it answers
    // the first and must keep those bytes. The second body is sent without waiting for the 100,
    // yet the interim answer is still expected.
    ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nonePOST /echo HTTP/1.1\r\n"
                                "Expect: 100-continue\r\nContent-Length: 3\r\n\r\ntwo"));
    // The reads follow the order of the requests, and the interim 100 counts as a reply of its own
    // between the two bodies.
    EXPECT_EQ(connection.read().body, "one");
    EXPECT_EQ(connection.read().status, 100);
    EXPECT_EQ(connection.read().body, "two");
}

TEST(ServerLimits, ConnectionsOverTheCapAre503AndAHeadThatTakesTooLongGivesWay) {
    Endpoints endpoints;
    // The mutex guards both busy and release, and the one condition variable signals changes to
    // either, hence notify_all. The handler holds references to these locals, so they are declared
    // ahead of the server.
    std::mutex mutex;
    std::condition_variable changed;
    int busy = 0;
    bool release = false;
    endpoints.router->add("GET", "busy", "busy", [&](http::Request&) {
        std::unique_lock lock(mutex);
        ++busy;
        changed.notify_all();
        // The predicate covers a wake-up meant for someone else, such as another handler raising
        // busy, and a release set before this handler got here.
        changed.wait(lock, [&] { return release; });
        return http::Response::noContent();
    });
    http::ServerOptions options;
    options.maxConnections = 3;
    RunningServer running(endpoints.router, options);
    // Connections with an endpoint running never give way.
    std::vector<std::unique_ptr<rawhttp::Connection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<rawhttp::Connection>(running.port()));
        ASSERT_TRUE(held.back()->send("GET /busy HTTP/1.1\r\n\r\n"));
    }
    {
        std::unique_lock lock(mutex);
        // The cap is only tested fairly once all three endpoints are running. A connection still
        // sending its head could give way, and the extra client would then be served instead of
        // refused.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return busy == 3; }));
    }
    // Nothing is sent on this connection: the 503 has to come on connecting, before any request.
    rawhttp::Connection extra(running.port());
    auto refused = extra.read(5000);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.headers["connection"], "close");
    EXPECT_NE(refused.body.find("More than 3 connections are open"), std::string::npos) << refused.body;
    {
        // Set under the lock, so that no handler can check the predicate, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    for (auto& connection : held) {
        // Reading the answers returns the three connections to waiting for a request. They stay
        // open and go on filling the cap, which the second half of the test relies on.
        ASSERT_EQ(connection->read(5000).status, 204);
    }

    // Heads begun and left hanging: one gives way to a new client.
    for (auto& connection : held) {
        ASSERT_TRUE(connection->send("GET /ok HTTP/1.1\r\n"));
    }
    // Gives the server time to take in the three unfinished heads, so that the next client meets a
    // full cap of connections that may give way.
    std::this_thread::sleep_for(500ms);
    auto served = rawhttp::get(running.port(), "/ok");
    EXPECT_EQ(served.status, 200);
    int gaveWay = 0;
    for (auto& connection : held) {
        // Only the connection that was given up gets a 408. The other two have nothing to read
        // within the 2 s and add 0, so the sum shows that one place was freed and no more.
        gaveWay += connection->read(2000).status == 408 ? 1 : 0;
    }
    EXPECT_EQ(gaveWay, 1);
}

// A streaming route's body, checked byte by byte as it arrives.
struct StreamingEndpoint {
    // The largest count a single read returned. The uploads run one after another, so the separate
    // load and store in the handler lose no update; parallel uploads would need a
    // compare-and-swap.
    std::atomic<std::size_t> largestPiece{0};
    std::shared_ptr<http::Router> router = std::make_shared<http::Router>();

    // The letters repeat every 23 bytes, a length that divides neither the 8192-byte buffer nor
    // the 100000-byte chunks. A buffer lost or delivered twice shifts the pattern by 4 letters,
    // since 8192 % 23 is 4, and shows up as a wrong byte.
    static char expected(std::size_t at) { return static_cast<char>('a' + at % 23); }

    StreamingEndpoint() {
        router->addStreaming("POST", "upload", "upload", [this](http::Request& request) {
            char buffer[8192];
            std::size_t total = 0;
            // A count of 0 ends the body. The position is checked as total + i, so the pattern
            // must run on across reads of any size.
            while (std::size_t n = request.bodyReader->read(buffer, sizeof buffer)) {
                largestPiece = std::max<std::size_t>(largestPiece, n);
                for (std::size_t i = 0; i < n; ++i) {
                    if (buffer[i] != expected(total + i)) {
                        return http::Response::withBody(422, "wrong byte at " + std::to_string(total + i), "text/plain");
                    }
                }
                total += n;
            }
            return http::Response::withBody(200, std::to_string(total), "text/plain");
        }, {.maxBodyBytes = 8 << 20});
        router->addStreaming("POST", "form", "form", [](http::Request& request) {
            http::MultipartReader form(request);
            std::string summary;
            // The inner loop drains each part before the next is asked for, and keeps only its
            // size. The handler itself answers nothing but 200, so the 400 expected for a
            // malformed body arises outside its own code.
            while (auto part = form.nextPart()) {
                std::size_t size = 0;
                char buffer[4096];
                while (std::size_t n = form.read(buffer, sizeof buffer)) {
                    size += n;
                }
                summary += part->name + "/" + part->filename + "/" + part->contentType + "=" + std::to_string(size) + ";";
            }
            return http::Response::withBody(200, summary, "text/plain");
        }, {.maxBodyBytes = 8 << 20});
    }

    static std::string body(std::size_t size) {
        std::string text(size, 0);
        for (std::size_t i = 0; i < size; ++i) {
            text[i] = expected(i);
        }
        return text;
    }
};

TEST(ServerStreaming, AStreamingRouteGetsItsBodyInPiecesPastTheBufferedLimitChunkedOrNot) {
    StreamingEndpoint endpoint;
    http::ServerOptions options;
    options.maxBodyBytes = 1000;  // applies to buffered routes only
    RunningServer running(endpoint.router, options);
    // 5 MiB is far over the server's 1000 bytes and under the route's own 8 MiB, so success shows
    // that the route's limit is the one applied.
    const std::string body = StreamingEndpoint::body(5 << 20);
    auto plain = rawhttp::request(running.port(), "POST", "/upload", body);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, std::to_string(body.size()));
    std::vector<std::string> chunks;
    // Gives 52 full chunks and a last one of 42880 bytes, as substr stops at the end. Each chunk
    // is larger than the handler's buffer, so it has to be handed over in several reads.
    for (std::size_t at = 0; at < body.size(); at += 100000) {
        chunks.push_back(body.substr(at, 100000));
    }
    rawhttp::Connection connection(running.port());
    auto viaChunks = connection.exchange(
        "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked(chunks));
    EXPECT_EQ(viaChunks.status, 200);
    EXPECT_EQ(viaChunks.body, std::to_string(body.size()));
    EXPECT_LE(endpoint.largestPiece, 8192u);
    // Refused on the declared length, before any of the body is read.
    rawhttp::Connection large(running.port());
    // One byte more than 8 << 20. The first reply must be the 413 itself; a 100 before it would
    // invite the client to send a body that is then refused.
    auto over = large.exchange("POST /upload HTTP/1.1\r\nContent-Length: 8388609\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(over.status, 413);
    EXPECT_NE(over.body.find("Request body is larger than 8388608 bytes"), std::string::npos);
}

TEST(ServerStreaming, MultipartPartsAreReadOneByOneOffAStreamedBody) {
    StreamingEndpoint endpoint;
    RunningServer running(endpoint.router, {});
    // The content ends in two false starts of the delimiter: "\r\n--Xy" breaks off before the Z,
    // and "\r\n-" stands right before the real one. A reader has to hold such bytes back while
    // they may still match and then return them as content.
    const std::string file = StreamingEndpoint::body(3 << 20) + "\r\n--XyNot a delimiter\r\n-";
    const std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
                             "--XyZ\r\nContent-Disposition: form-data; name=\"firmware\"; filename=\"fw.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             file + "\r\n--XyZ--\r\n";
    auto reply = rawhttp::request(running.port(), "POST", "/form", body,
                                  "Content-Type: multipart/form-data; boundary=XyZ\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "note//=5;firmware/fw.bin/application/octet-stream=" + std::to_string(file.size()) + ";");
    // The closing delimiter with its line ends takes 11 bytes, so cutting 12 removes it and the
    // last byte of the file. The part then has no end, and its content must not pass as complete.
    auto truncated = rawhttp::request(running.port(), "POST", "/form", body.substr(0, body.size() - 12),
                                      "Content-Type: multipart/form-data; boundary=XyZ\r\n");
    EXPECT_EQ(truncated.status, 400);
    EXPECT_NE(truncated.body.find("Malformed multipart body"), std::string::npos) << truncated.body;
    EXPECT_EQ(rawhttp::request(running.port(), "POST", "/form", body, "Content-Type: text/plain\r\n").status, 400);
}

// A body that arrives one byte at a time: every delimiter is split across reads.
class ByteByByte final : public http::BodyReader {
public:
    explicit ByteByByte(std::string text) : text_(std::move(text)) {}
    std::size_t read(char* data, std::size_t size) override {
        // A size of 0 is answered before data[0] is written, since the caller may then have no
        // room for even one byte.
        if (at_ == text_.size() || size == 0) {
            return 0;
        }
        data[0] = text_[at_++];
        return 1;
    }

private:
    std::string text_;
    std::size_t at_ = 0;
};

TEST(Multipart, PartsAreFoundWhateverTheReadSizesAndMalformedBodiesAreRefused) {
    // The content of the first part, "\r\n-b--", is one dash short of a closing delimiter and must
    // come back whole. The body also ends right after "--b--", without a final line end, which is
    // accepted.
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n-b--\r\n--b\r\n"
                             "Content-Disposition: form-data; name=\"c\"; filename=\"d\"\r\n\r\nxyz\r\n--b--";
    ByteByByte source(body);
    http::MultipartReader reader(source, "b");
    std::vector<std::string> contents;
    while (auto part = reader.nextPart()) {
        std::string content;
        char byte;
        while (reader.read(&byte, 1) == 1) {
            content += byte;
        }
        contents.push_back(part->name + ":" + content);
    }
    EXPECT_EQ(contents, (std::vector<std::string>{"a:\r\n-b--", "c:xyz"}));
    std::vector<http::Part> parts;
    ASSERT_TRUE(http::parseMultipart(body, "b", parts));
    EXPECT_EQ(parts.at(1).filename, "d");
    // In turn: a closing delimiter with no part before it, no delimiter at all, a header line
    // without a colon, and a part that is never closed.
    for (std::string bad : {"--b--\r\n", "no delimiter", "--b\r\nNoColon\r\n\r\nx\r\n--b--", "--b\r\n\r\nunended"}) {
        EXPECT_FALSE(http::parseMultipart(bad, "b", parts)) << bad;
    }
    // The quotes are removed and the space inside them is kept. A missing boundary, or one given
    // with a type that isn't multipart, yields no value.
    EXPECT_EQ(http::multipartBoundary("multipart/form-data; boundary=\"q r\""), "q r");
    EXPECT_FALSE(http::multipartBoundary("multipart/form-data"));
    EXPECT_FALSE(http::multipartBoundary("text/plain; boundary=x"));
}

}  // namespace
