#include "services/skeleton/JsonFileDb.h"

#include "common/fs/ReadFile.h"
#include "common/fs/WriteFile.h"
#include "common/text/Case.h"
#include "services/skeleton/Config.h"
#include "services/skeleton/JsonText.h"
#include "services/skeleton/Log.h"

#include <openssl/evp.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace skeleton {

namespace {

// Part of every SD card's key: changing it locks out every card encrypted so far.
constexpr std::string_view kPassphraseSalt = "Qv7!mR2#pL9x";
static_assert(kPassphraseSalt.size() == 12);

// Rebuilds the value recursively with lower-case keys; text values keep their case. Keys that
// differ only in case collapse into one and the last visited wins. Objects iterate in byte order,
// where capitals come first, so of "Passphrase" and "passphrase" the all-lower-case entry is kept.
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
        // With exceptions turned off, a syntax error yields a discarded value instead of a throw,
        // so damaged text and valid JSON of another kind, such as an array, take the same path:
        // logged, with content_ left as the empty object.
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
    // Gives a path that exists but is no directory an error of its own, so the panic below names
    // the real cause.
    if (!ec && !std::filesystem::is_directory(directory_, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        log::with({log::err(directory_.string() + ": " + ec.message())}).panic("Can not create db dir");
    }
    // content_ is still the empty object here, so the new file holds "{}" and a line break.
    // Creation is exclusive: a file that appeared since the constructor's check leads to the panic
    // and is not overwritten.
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
    // Merges at the top level: a named member is replaced whole, and members not named stay. A key
    // in the file that the program does not know, say "theme", therefore survives each commit.
    for (auto it = changes.begin(); it != changes.end(); ++it) content_[veltra::text::lower(it.key())] = lowerKeys(it.value());
    // The replacement keeps the mode of the file it replaces: make sure that is
    // owner-only, also for a file that was removed or written by hand meanwhile.
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) {
        detail::createFileExclusively(path_, "");
    } else if ((info.st_mode & 0077) != 0) {
        ::chmod(path_.c_str(), 0600);
    }
    std::string error;
    if (!fsutil::writeFileAtomically(path_, fileText(content_), &error)) return error;
    return std::nullopt;
}

// The store is opened first, and the record is then decoded from its content. A missing key is no
// error and leaves the field's default, which is the normal case for a new file. Conversion errors
// are gathered into one log line and do not stop the program.
JSONFileDb::JSONFileDb(const DbConfig& config, const std::string& programName)
    : store_(config.Path, programName + "-db") {
    const auto& content = store_.content();
    std::vector<std::string> errors;
    if (auto it = content.find("passphrase"); it != content.end()) {
        if (auto error = configdetail::toText(*it, data_.Passphrase)) errors.push_back("'passphrase': " + *error);
    }
    if (auto it = content.find("dockerenabled"); it != content.end()) {
        if (auto error = configdetail::toBool(*it, data_.DockerEnabled)) errors.push_back("'dockerenabled': " + *error);
    }
    if (!errors.empty()) {
        std::string text;
        for (const auto& e : errors) text += (text.empty() ? "" : "; ") + e;
        log::with({log::err(text)}).error("unable to decode into struct");
    }
}

bool JSONFileDb::GetDockerEnabled() const {
    std::shared_lock lock(mu_);
    return data_.DockerEnabled;
}

Error JSONFileDb::SetDockerEnabled(bool enabled) {
    std::unique_lock lock(mu_);
    data_.DockerEnabled = enabled;
    // Both fields are committed, not just the changed one, so the file always receives the
    // complete record. The exclusive lock is held through the disk write, which keeps file and
    // memory in the same order of changes but makes readers wait for it.
    return store_.commit({{"passphrase", data_.Passphrase}, {"dockerenabled", data_.DockerEnabled}});
}

std::string JSONFileDb::GetPassphrase() const {
    std::shared_lock lock(mu_);
    return data_.Passphrase;
}

Error JSONFileDb::SetPassphrase(const std::string& passphrase) {
    std::unique_lock lock(mu_);
    data_.Passphrase = passphrase;
    return store_.commit({{"passphrase", data_.Passphrase}, {"dockerenabled", data_.DockerEnabled}});
}

std::string JSONFileDb::GetPassphraseHash() const {
    std::shared_lock lock(mu_);
    return passphraseHash(data_.Passphrase);
}

// The salt is appended after the passphrase, so an empty passphrase still gives a full 64-digit
// hash, that of the salt alone.
std::string passphraseHash(const std::string& passphrase) {
    std::string input = passphrase;
    input += kPassphraseSalt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        log::panic("SHA-256 is not available");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half of the byte first: 0xAF becomes "a" then "f", and a leading zero is kept, so
        // 0x05 becomes "05".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace skeleton
