#pragma once

// A small blocking HTTP client for the endpoint tests.

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sysdecktest {

struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
    std::string contentType;
};

class HttpClient {
public:
    HttpClient(std::string host, std::uint16_t port) : client_(std::move(host), port) {
        client_.set_connection_timeout(10);
        client_.set_read_timeout(30);
    }

    using HeaderList = std::vector<std::pair<std::string, std::string>>;

    Answer send(const std::string& method, const std::string& path, const std::string& body = "",
                const HeaderList& headers = {}) {
        httplib::Headers h;
        for (const auto& [name, value] : headers) {
            h.emplace(name, value);
        }
        auto result = [&] {
            if (method == "PUT") return client_.Put(path, h, body, "application/json");
            if (method == "POST") return client_.Post(path, h, body, "application/json");
            if (method == "DELETE") return client_.Delete(path, h, body, "application/json");
            return client_.Get(path, h);
        }();
        Answer answer;
        if (result) {
            answer.status = result->status;
            answer.body = result->body;
            answer.contentType = result->get_header_value("Content-Type");
        }
        return answer;
    }

private:
    httplib::Client client_;
};

// Sends `request` as it stands (for what a client library would tidy up, such
// as a header with an empty value) and returns everything until the server
// closes; "Connection: close" belongs in the request.
inline std::string rawExchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace sysdecktest
