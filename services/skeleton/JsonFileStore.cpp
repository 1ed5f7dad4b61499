#include "services/skeleton/JsonFileStore.h"

#include "common/fs/ReadFile.h"
#include "common/fs/WriteFile.h"
#include "common/text/Case.h"
#include "services/skeleton/JsonText.h"
#include "services/skeleton/Log.h"

#include <algorithm>
#include <cctype>

namespace skeleton {

namespace {

nlohmann::json lowerKeys(const nlohmann::json& value) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[veltra::text::lower(it.key())] = lowerKeys(it.value());
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(lowerKeys(element));
        return out;
    }
    return value;
}

std::string fileText(const nlohmann::json& content) { return detail::jsonText(content, 2) + "\n"; }

}  // namespace

JsonFileStore::JsonFileStore(const std::filesystem::path& directory, const std::string& baseName)
    : directory_(directory), path_(directory / (baseName + ".json")) {
    removeStaleTemporaries();
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) {
        createDbFile();
        return;
    }
    if (!std::filesystem::is_regular_file(path_, ec)) {
        // Nothing could ever be stored there: stop now rather than lose every change.
        log::with({log::err(path_.string() + ": not a regular file")}).panic("Fatal error db file");
    }
    std::optional<std::string> text = fsutil::readWholeFile(path_);
    std::string problem;
    if (!text) {
        problem = "cannot read the file";
    } else {
        nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            problem = "not a JSON object";
        } else {
            content_ = lowerKeys(parsed);
        }
    }
    if (!problem.empty()) {
        log::with({log::err(problem)}).error("Database file: {} corrupted", path_.string());
        return;
    }
    log::info("Using db file: {}", path_.string());
}

void JsonFileStore::createDbFile() {
    log::info("Creating default db: {}", path_.string());
    std::error_code ec;
    std::filesystem::create_directories(directory_, ec);
    if (!ec && !std::filesystem::is_directory(directory_, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        log::with({log::err(directory_.string() + ": " + ec.message())}).panic("Can not create db dir");
    }
    if (auto error = detail::createFileExclusively(path_, fileText(content_))) {
        log::with({log::err(*error)}).panic("Fatal error db file");
    }
}

// A writer that was killed mid-way leaves its temporary file behind; it may hold a secret.
void JsonFileStore::removeStaleTemporaries() const {
    fsutil::removeStaleTemporaryFiles(directory_, [name = path_.filename().string()](std::string_view target) {
        return target == name;
    });
}

Error JsonFileStore::commit(const nlohmann::json& changes) {
    for (auto it = changes.begin(); it != changes.end(); ++it) content_[veltra::text::lower(it.key())] = lowerKeys(it.value());
    // The replacement is owner-only from its creation on and renamed over
    // whatever is at the name now: a file removed or loosened by hand meanwhile
    // is made owner-only again, and a link put there is replaced, never followed
    // (a change of mode through it would reach any file on the machine).
    std::string error;
    if (!fsutil::writeFileAtomically(path_, fileText(content_), 0600, &error)) return error;
    return std::nullopt;
}

}  // namespace skeleton
