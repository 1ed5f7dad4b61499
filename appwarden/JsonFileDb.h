#pragma once

// appwarden's persistent state on the frame's JSON file store: the SD-card
// passphrase and whether the container engine is wanted, in
// <db.path>/appwarden-db.json.
//
//   appwarden::JSONFileDb db(config.Db, "appwarden");   // opens, or creates "{}" (0600)
//   if (auto error = db.SetPassphrase("correct horse")) { ... }   // memory changed; file kept on error
//   std::string key = db.GetPassphraseHash();           // the SD card's volume key

#include "services/skeleton/Error.h"
#include "services/skeleton/JsonFileStore.h"

#include <filesystem>
#include <shared_mutex>
#include <string>

namespace appwarden {

class DockerRepo {
public:
    virtual ~DockerRepo() = default;
    virtual bool GetDockerEnabled() const = 0;
    virtual skeleton::Error SetDockerEnabled(bool enabled) = 0;
};

class PassphraseRepo {
public:
    virtual ~PassphraseRepo() = default;
    virtual std::string GetPassphrase() const = 0;
    virtual std::string GetPassphraseHash() const = 0;
    virtual skeleton::Error SetPassphrase(const std::string& passphrase) = 0;
};

// appwarden's store: the SD-card passphrase and whether the container engine is wanted.
class JSONFileDb final : public DockerRepo, public PassphraseRepo {
public:
    JSONFileDb(const skeleton::DbConfig& config, const std::string& programName);

    bool GetDockerEnabled() const override;
    skeleton::Error SetDockerEnabled(bool enabled) override;
    std::string GetPassphrase() const override;
    // SHA-256 of the passphrase followed by the built-in salt, as 64 lower-case hex digits.
    std::string GetPassphraseHash() const override;
    skeleton::Error SetPassphrase(const std::string& passphrase) override;

    const std::filesystem::path& path() const { return store_.path(); }

private:
    struct Schema {
        std::string Passphrase;
        bool DockerEnabled = false;
    };

    mutable std::shared_mutex mu_;
    skeleton::JsonFileStore store_;
    Schema data_;
};

// SHA-256 of `passphrase` followed by the 12-character salt, in lower-case hex.
std::string passphraseHash(const std::string& passphrase);

}  // namespace appwarden
