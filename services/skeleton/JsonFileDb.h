#pragma once

// The small persistent state of a service program: one JSON object in
// <db.path>/<prog>-db.json, read once at start and written back whole, by an
// atomic replace, on every change.
//
//   skeleton::JSONFileDb db(config.Db, "appwarden");   // opens, or creates "{}" (0600)
//   if (auto error = db.SetPassphrase("correct horse")) { ... }   // memory changed; file kept on error
//   std::string key = db.GetPassphraseHash();          // the SD card's volume key
//
// Programs with a record of their own build on JsonFileStore directly.

#include "services/skeleton/Error.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <shared_mutex>
#include <string>

namespace skeleton {

// The `Db` record of a program's configuration (key db.path).
struct DbConfig {
    std::string Path;
};

// The file and its content; not locked: its owner serialises the calls.
class JsonFileStore {
public:
    // Opens <directory>/<baseName>.json, or creates it holding {} when it is
    // missing (a failure to create it is a panic). A damaged file is reported
    // and gives an empty content; the next commit replaces it.
    JsonFileStore(const std::filesystem::path& directory, const std::string& baseName);

    const std::filesystem::path& path() const { return path_; }
    // The content with every key in lower case (keys are read in any case).
    const nlohmann::json& content() const { return content_; }

    // Sets the members of `changes` (keys lower-cased) and writes the whole
    // content to the file, which is replaced at once: a crash leaves the old or
    // the new file, never a part. On an error the content keeps the new values
    // and the file its old text.
    Error commit(const nlohmann::json& changes);

private:
    void createDbFile();
    void removeStaleTemporaries() const;

    std::filesystem::path directory_;
    std::filesystem::path path_;
    nlohmann::json content_ = nlohmann::json::object();
};

class DockerRepo {
public:
    virtual ~DockerRepo() = default;
    virtual bool GetDockerEnabled() const = 0;
    virtual Error SetDockerEnabled(bool enabled) = 0;
};

class PassphraseRepo {
public:
    virtual ~PassphraseRepo() = default;
    virtual std::string GetPassphrase() const = 0;
    virtual std::string GetPassphraseHash() const = 0;
    virtual Error SetPassphrase(const std::string& passphrase) = 0;
};

// appwarden's store: the SD-card passphrase and whether the container engine is wanted.
class JSONFileDb final : public DockerRepo, public PassphraseRepo {
public:
    JSONFileDb(const DbConfig& config, const std::string& programName);

    bool GetDockerEnabled() const override;
    Error SetDockerEnabled(bool enabled) override;
    std::string GetPassphrase() const override;
    // SHA-256 of the passphrase followed by the built-in salt, as 64 lower-case hex digits.
    std::string GetPassphraseHash() const override;
    Error SetPassphrase(const std::string& passphrase) override;

    const std::filesystem::path& path() const { return store_.path(); }

private:
    struct Schema {
        std::string Passphrase;
        bool DockerEnabled = false;
    };

    mutable std::shared_mutex mu_;
    JsonFileStore store_;
    Schema data_;
};

// SHA-256 of `passphrase` followed by the 12-character salt, in lower-case hex.
std::string passphraseHash(const std::string& passphrase);

}  // namespace skeleton
