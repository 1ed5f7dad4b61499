/*
 * Connection owns one loopback socket and a buffer of received bytes. exchange sends a request and
 * calls read, which pulls pieces in through fill until the header is complete and then until the
 * body has its announced length. Bytes beyond that stay in the buffer for the next read, so
 * several answers can be taken from one connection. Failed connections, failed sends and time-outs
 * show as a Reply with status 0 or without its body. get and request open a fresh connection for a
 * single exchange and ask the server to close it.
 */
#pragma once

// A minimal HTTP/1.1 client for tests: sends the request text as it is and
// reads one response, so tests see exactly what the server wrote.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <string>

namespace rawhttp {

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool closedByServer = false;  // the server closed the connection after the answer
};

// A socket connected to 127.0.0.1:`port`, -1 when the connection failed.
inline int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class Connection {
public:
    explicit Connection(int port) : fd_(connectLoopback(port)) {}
    ~Connection() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool connected() const { return fd_ >= 0; }

    bool send(const std::string& text) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test. A partly sent text counts as failure.
        return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // Tells the server that nothing more will be sent.
    void shutdownWrite() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_WR);
        }
    }

    // Reads one answer; waits at most `timeoutMs` for each piece.
    Reply read(int timeoutMs = 5000, bool checkClosed = false) {
        Reply reply;
        std::size_t headerEnd;
        while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(timeoutMs)) {
                // Status stays 0 here; what has arrived remains in buffer_.
                return reply;
            }
        }
        std::string head = buffer_.substr(0, headerEnd);
        buffer_.erase(0, headerEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        std::string statusLine = head.substr(0, lineEnd);
        // Expects the status at a fixed place: in "HTTP/1.1 200 OK" the three characters from
        // index 9 are 200. stoi throws when no number stands there.
        reply.status = std::stoi(statusLine.substr(9, 3));
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) {
                end = head.size();
            }
            std::string line = head.substr(pos, end - pos);
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // A repeated header keeps only its last value.
            reply.headers[name] = value;
            // After the last line this lies past the end of head, which ends the loop.
            pos = end + 2;
        }
        // Without a content-length header the length is 0 and the body stays empty.
        std::size_t length = reply.headers.count("content-length") ? std::stoul(reply.headers["content-length"]) : 0;
        while (buffer_.size() < length) {
            if (!fill(timeoutMs)) {
                // The answer broke off or stalled: status and headers are set, but the body is
                // left empty.
                return reply;
            }
        }
        reply.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        if (checkClosed) {
            // fill also fails on a time-out, so eof_ has to confirm the close. A server that keeps
            // the connection open costs the full `timeoutMs` here.
            reply.closedByServer = !fill(timeoutMs) && eof_;
        }
        return reply;
    }

    Reply exchange(const std::string& text, int timeoutMs = 5000, bool checkClosed = false) {
        if (!send(text)) {
            return {};
        }
        return read(timeoutMs, checkClosed);
    }

private:
    // Appends one piece of at most 4096 bytes. False means time-out, error or end of stream; only
    // the last sets eof_.
    bool fill(int timeoutMs) {
        pollfd fd{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&fd, 1, timeoutMs) <= 0) {
            return false;
        }
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = n == 0;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// `extraHeaders` is placed directly before the blank line, so each header in it must end with
// "\r\n".
inline Reply get(int port, const std::string& path, const std::string& extraHeaders = "") {
    Connection connection(port);
    return connection.exchange("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                               extraHeaders + "\r\n");
}

inline Reply request(int port, const std::string& method, const std::string& path, const std::string& body,
                     const std::string& extraHeaders = "") {
    Connection connection(port);
    return connection.exchange(method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" +
                               body);
}

}  // namespace rawhttp
