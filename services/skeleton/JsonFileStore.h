#pragma once

// The small persistent state of a service program: one JSON object in
// <db.path>/<prog>-db.json, read once at start and written back whole, by an
// atomic replace, on every change. Each program keeps its own record on it:
//
//   skeleton::JsonFileStore store(config.Db.Path, "sealkeeper-db");   // opens, or creates "{}" (0600)
//   if (auto error = store.commit({{"notificationsend", flags}})) { ... }   // memory changed; file kept on error

#include "services/skeleton/Error.h"

#include <nlohmann/json.hpp>

#include <filesystem>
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

}  // namespace skeleton
