/*
 * Lets several client processes share one simulated chip over a Unix socket. A single poll loop
 * accepts connections and handles one request per ready connection, so calls into the model never
 * overlap. The BOOT0 and reset lines each belong to at most one connection, which must request a
 * line before it can set it and loses it on closing. Malformed requests end the connection, while
 * refused ones get an error code as the answer.
 */
#include "sim/coprocessor/SimServer.h"

#include "common/coprocessor/SimWire.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace veltra::sim {

using hw::simwire::Message;
using hw::simwire::MessageType;

SimServer::SimServer(CoprocessorModel& model, std::string socketPath) : model_(model), path_(std::move(socketPath)) {}

SimServer::~SimServer() {
    for (auto& [fd, c] : connections_) ::close(fd);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }
}

bool SimServer::listen() {
    sockaddr_un address{};
    // The path must leave room for its terminating zero, which the copy below includes: a 108-byte
    // field takes 107 characters.
    if (path_.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    ::unlink(path_.c_str());
    // bind fails on a path that already exists, hence the unlink just before it.
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    return ::listen(listenFd_, 8) == 0;
}

void SimServer::serve(const std::atomic<bool>& stop) {
    while (!stop.load()) {
        // Rebuilt on each pass with the listening socket at index 0. The loop below walks this
        // copy, so closing a connection may erase it from the map, and a newly accepted one is
        // first polled on the next pass.
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        for (auto& [fd, c] : connections_) fds.push_back({fd, POLLIN, 0});
        const int n = ::poll(fds.data(), fds.size(), 100);
        // An interrupting signal is no failure: it leads back to the stop check.
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) connections_[fd] = Connection{fd};
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!handle(fds[i].fd)) closeConnection(fds[i].fd);
            }
        }
    }
}

// Ownership must go with the descriptor, because the system reuses its number and a later client
// would otherwise inherit the line.
void SimServer::closeConnection(int fd) {
    ::close(fd);
    connections_.erase(fd);
    // The lines are free again; their levels stay as last set.
    if (boot0Owner_ == fd) boot0Owner_ = -1;
    if (resetOwner_ == fd) resetOwner_ = -1;
}

// Returning false makes serve() close the connection.
bool SimServer::handle(int fd) {
    Message request;
    if (!hw::simwire::receiveMessage(fd, request)) return false;
    Message reply{request.type, {}};
    const auto& in = request.payload;
    switch (request.type) {
    case MessageType::Transfer:
        if (in.size() < 5) return false;
        reply.payload = model_.transfer(Bytes(in.begin() + 5, in.end()));
        break;
    case MessageType::RequestLine: {
        if (in.size() < 2 || in[0] > 1) return false;
        // A reference, so the assignment below records the claim. The owner may request its line
        // again, which just sets the level.
        int& owner = in[0] == 0 ? boot0Owner_ : resetOwner_;
        if (owner >= 0 && owner != fd) {
            reply.payload = {EBUSY};
            break;
        }
        owner = fd;
        if (in[0] == 0) model_.setBoot0(in[1]);
        else model_.setReset(in[1]);
        reply.payload = {0};
        break;
    }
    case MessageType::SetLine: {
        if (in.size() < 2 || in[0] > 1) return false;
        const int owner = in[0] == 0 ? boot0Owner_ : resetOwner_;
        if (owner != fd) {
            reply.payload = {EPERM};
            break;
        }
        if (in[0] == 0) model_.setBoot0(in[1]);
        else model_.setReset(in[1]);
        reply.payload = {0};
        break;
    }
    case MessageType::LineInUse:
        if (in.empty() || in[0] > 1) return false;
        reply.payload = {static_cast<std::uint8_t>((in[0] == 0 ? boot0Owner_ : resetOwner_) >= 0 ? 1 : 0)};
        break;
    case MessageType::Control: {
        nlohmann::json answer;
        // Covers both text that is not JSON and commands whose fields have the wrong type; the
        // client gets the message and stays connected.
        try {
            answer = model_.control(nlohmann::json::parse(in.begin(), in.end()));
        } catch (const std::exception& e) {
            answer = {{"error", e.what()}};
        }
        const std::string text = answer.dump();
        reply.payload.assign(text.begin(), text.end());
        break;
    }
    default: return false;
    }
    return hw::simwire::sendMessage(fd, reply);
}

}  // namespace veltra::sim
