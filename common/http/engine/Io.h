/*
 * Turns deadlines into poll timeouts, waits on descriptors across signals, and flattens a Response
 * into one string to send.
 */
#pragma once

// What every part of the HTTP engine uses: the Asio names, waiting on
// descriptors, and an answer as it goes on the wire.

#include "common/http/HttpTypes.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace http::engine {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline int pollRetry(pollfd* fds, nfds_t count, int timeoutMs) {
    while (true) {
        int n = ::poll(fds, count, timeoutMs);
        // A signal restarts the wait with the full timeoutMs; other errors return as -1 with errno
        // set.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
}

inline int millisUntil(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // A past deadline gives 0, since poll takes a negative timeout as no limit; the cap,
    // 86,400,000, fits an int.
    return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000LL));
}

inline std::string serialize(const Response& response, bool close) {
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
    // An empty 200 still announces length 0, or a keep-alive client would wait for more.
    if (response.status != 204 && response.status != 304) {
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    // Both branches add the blank line ending the head; HTTP/1.1 connections persist unless close
    // is announced.
    out += close ? "Connection: close\r\n\r\n" : "\r\n";
    out += response.body;
    return out;
}

}  // namespace http::engine
