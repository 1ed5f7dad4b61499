#include "common/http/Server.h"

#include "common/http/engine/Engine.h"

#include <memory>
#include <string>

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

Server::Server(ServerOptions options, std::shared_ptr<const Router> router, Interceptor interceptor)
    : engine_(std::make_unique<Engine>(std::move(options), std::move(router), std::move(interceptor))) {}

Server::~Server() = default;

bool Server::bind() { return engine_->bindSocket(); }
const std::string& Server::bindError() const { return engine_->bindError(); }
int Server::port() const { return engine_->boundPort(); }
void Server::run() { engine_->runLoop(); }
void Server::stop() { engine_->requestStop(); }

namespace detail {
std::size_t openConnections(const Server& server) { return server.engine_->openConnections(); }
}  // namespace detail

}  // namespace http
