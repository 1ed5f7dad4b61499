/*
 * Holds the passphrase and the engine flag in memory, backed by a JSON file, and derives the
 * card's key from the passphrase. Getters answer from memory under a shared lock; setters take the
 * lock exclusively, change memory and then commit both values together.
 */
#include "appwarden/JsonFileDb.h"

#include "services/skeleton/Config.h"
#include "services/skeleton/Log.h"

#include <openssl/evp.h>

#include <mutex>
#include <vector>

namespace appwarden {

namespace log = skeleton::log;

namespace {

// Part of every SD card's key: changing it locks out every card encrypted so far.
constexpr std::string_view kPassphraseSalt = "Qv7!mR2#pL9x";
// Checks the length only: another salt of 12 characters would compile and still change every key.
static_assert(kPassphraseSalt.size() == 12);

}  // namespace

JSONFileDb::JSONFileDb(const skeleton::DbConfig& config, const std::string& programName)
    : store_(config.Path, programName + "-db") {
    // A missing key is no error and leaves the default, an empty passphrase or a disabled engine.
    const auto& content = store_.content();
    std::vector<std::string> errors;
    if (auto it = content.find("passphrase"); it != content.end()) {
        if (auto error = skeleton::configdetail::toText(*it, data_.Passphrase)) errors.push_back("'passphrase': " + *error);
    }
    if (auto it = content.find("dockerenabled"); it != content.end()) {
        if (auto error = skeleton::configdetail::toBool(*it, data_.DockerEnabled)) errors.push_back("'dockerenabled': " + *error);
    }
    // Unreadable values are logged in one line, joined by "; ", and construction continues.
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

skeleton::Error JSONFileDb::SetDockerEnabled(bool enabled) {
    std::unique_lock lock(mu_);
    data_.DockerEnabled = enabled;
    return store_.commit({{"passphrase", data_.Passphrase}, {"dockerenabled", data_.DockerEnabled}});
}

std::string JSONFileDb::GetPassphrase() const {
    std::shared_lock lock(mu_);
    return data_.Passphrase;
}

// Memory keeps the new value even when the commit fails. The card service relies on this when
// formatting: it calls this method again with the previous passphrase to undo the change.
skeleton::Error JSONFileDb::SetPassphrase(const std::string& passphrase) {
    std::unique_lock lock(mu_);
    data_.Passphrase = passphrase;
    return store_.commit({{"passphrase", data_.Passphrase}, {"dockerenabled", data_.DockerEnabled}});
}

std::string JSONFileDb::GetPassphraseHash() const {
    std::shared_lock lock(mu_);
    return passphraseHash(data_.Passphrase);
}

// The order is part of the key: passphrase first, then salt. An empty passphrase is not rejected
// and gives the hash of the salt alone.
std::string passphraseHash(const std::string& passphrase) {
    std::string input = passphrase;
    input += kPassphraseSalt;
    // Sized for the largest digest OpenSSL offers; SHA-256 sets length to 32, which makes 64 hex
    // digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        log::panic("SHA-256 is not available");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3a becomes "3", then "a". The bytes are unsigned, so both
        // indexes stay within 0 to 15.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace appwarden
