#pragma once

// Makes sure the container-management UI runs in a started engine: loads its
// image from the archive shipped on the device, creates the container once,
// starts it. Talks to the engine's HTTP API (version 1.45 paths).

#include "appwarden/Config.h"
#include "appwarden/DockerService.h"
#include "appwarden/JsonFileDb.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace appwarden {

// The five engine operations the UI service needs. Errors are the engine's text.
class DockerClient {
public:
    virtual ~DockerClient() = default;
    virtual skeleton::Error ImageInspect(const std::string& name) = 0;
    virtual skeleton::Error ImageLoad(const std::string& archivePath) = 0;
    // Absent: the container exists.
    virtual skeleton::Error ContainerInspect(const std::string& name) = 0;
    virtual skeleton::Error ContainerCreate(const std::string& name, const nlohmann::json& config, std::string& id) = 0;
    virtual skeleton::Error ContainerStart(const std::string& id) = 0;
};

// The engine API over HTTP with libcurl, on a Unix socket when one is given.
class CurlDockerClient final : public DockerClient {
public:
    // Null with `error` set when `endpoint` is not a URL with a scheme.
    static std::unique_ptr<CurlDockerClient> create(const std::string& endpoint, const std::string& socket,
                                                    std::string& error);

    skeleton::Error ImageInspect(const std::string& name) override;
    skeleton::Error ImageLoad(const std::string& archivePath) override;
    skeleton::Error ContainerInspect(const std::string& name) override;
    skeleton::Error ContainerCreate(const std::string& name, const nlohmann::json& config, std::string& id) override;
    skeleton::Error ContainerStart(const std::string& id) override;

    struct Answer {
        long status = 0;
        std::string body;
        skeleton::Error transportError;
    };
    // One request to "<endpoint>/v1.45<path>"; `bodyFile` streams a file as the body.
    Answer request(const std::string& method, const std::string& path, const std::string& body = {},
                   const std::string& contentType = {}, const std::string& bodyFile = {});

private:
    CurlDockerClient(std::string base, std::string socket) : base_(std::move(base)), socket_(std::move(socket)) {}
    std::string base_;
    std::string socket_;
};

// bcrypt ($2a$, cost 10) of `passphrase`, 60 characters; absent on a hashing failure.
std::optional<std::string> bcryptHash(const std::string& passphrase);

class PortainerService final : public Portainer {
public:
    PortainerService(DockerClient& client, const DockerConfig& config, PassphraseRepo& db)
        : client_(client), config_(config), db_(db) {}

    skeleton::Error Up() override;

    // The container's settings for a password hash.
    nlohmann::json containerConfig(const std::string& passwordHash) const;

private:
    skeleton::Error load();
    skeleton::Error create(std::string& id);
    skeleton::Error start(const std::string& id);

    DockerClient& client_;
    const DockerConfig& config_;
    PassphraseRepo& db_;
};

}  // namespace appwarden
