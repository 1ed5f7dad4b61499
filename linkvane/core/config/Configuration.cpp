#include "linkvane/core/config/Configuration.h"

#include "common/fs/ReadFile.h"
#include "common/fs/WriteFile.h"
#include "linkvane/core/config/ConfigLocation.h"
#include "linkvane/core/config/FileUtils.h"

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace veltra::qevo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// resetTo hands these out, and on a fresh object load leaves them standing where an entry is
// missing or refused. A changed value also changes the text that the test
// DefaultsAreWrittenByteExact compares.
constexpr const char* kDefaultLogLevel = "info";
constexpr std::int64_t kDefaultMqttInterval = 250;
constexpr const char* kDefaultBrokerUrl = "tcp://127.0.0.1:2883";
constexpr const char* kDefaultRestIp = "127.0.0.1";
constexpr std::uint16_t kDefaultRestPort = 8013;
constexpr const char* kDefaultProductInfo = "/etc/ovi/product-info.json";

// instance owns the object; instancePointer repeats its address, stored after construction has
// finished, so that getInstance can skip the lock from then on.
std::mutex instanceMutex;
std::unique_ptr<Configuration> instance;
std::atomic<Configuration*> instancePointer{nullptr};

// Only integers count: 250.0 is a fraction to nlohmann and is refused like a string.
bool isNonNegativeInteger(const json& value) {
    // The parser stores 250 as unsigned and -5 as signed, so the second test is the one that turns
    // -5 away.
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace

Configuration& Configuration::getInstance() {
    if (Configuration* existing = instancePointer.load()) {
        return *existing;
    }
    std::lock_guard lock(instanceMutex);
    // Checked again under the lock, because another thread may have built the object since the
    // first look. When getConfigLocation throws, instance stays empty and the next call tries
    // again.
    if (!instance) {
        instance = std::make_unique<Configuration>(getConfigLocation());
        instancePointer.store(instance.get());
    }
    return *instance;
}

Configuration& Configuration::resetInstance(const fs::path& directory) {
    std::lock_guard lock(instanceMutex);
    if (instance) {
        instance->resetTo(directory);
    } else {
        instance = std::make_unique<Configuration>(directory);
        instancePointer.store(instance.get());
    }
    return *instance;
}

Configuration::Configuration(const fs::path& directory) {
    resetTo(directory);
}

void Configuration::resetTo(const fs::path& directory) {
    std::lock_guard lock(mutex);
    configDir = directory.string();
    configFile = (directory / kFileName).string();
    loglevel = kDefaultLogLevel;
    mqttInterval.store(kDefaultMqttInterval);
    mqttBrokerUrl = kDefaultBrokerUrl;
    restIp = kDefaultRestIp;
    restPort = kDefaultRestPort;
    productInfo = kDefaultProductInfo;
}

std::string Configuration::getLogLevel() const {
    // The text is copied while the lock is held; a returned reference could be read while load
    // assigns the string.
    std::lock_guard lock(mutex);
    return loglevel;
}

std::string Configuration::getMqttBrokerUrl() const {
    std::lock_guard lock(mutex);
    return mqttBrokerUrl;
}

std::string Configuration::getRestIp() const {
    std::lock_guard lock(mutex);
    return restIp;
}

std::uint16_t Configuration::getRestPort() const {
    std::lock_guard lock(mutex);
    return restPort;
}

std::string Configuration::getProductInfoPath() const {
    std::lock_guard lock(mutex);
    return productInfo;
}

std::string Configuration::toText() const {
    std::lock_guard lock(mutex);
    return toTextLocked();
}

// The caller must hold mutex. It is not recursive, so save would block itself if it called toText
// instead.
std::string Configuration::toTextLocked() const {
    json document = json::object();
    document["mqttInterval"] = mqttInterval.load();
    document["mqttBrokerUrl"] = mqttBrokerUrl;
    document["restIp"] = restIp;
    document["restPort"] = restPort;
    document["loglevel"] = loglevel;
    document["productInfo"] = productInfo;
    return dumpJsonText(document);
}

bool Configuration::save() {
    std::lock_guard lock(mutex);
    const std::string text = toTextLocked();

    std::error_code error;
    if (!fs::is_directory(configDir, error)) {
        // A failure here is just logged; the write below then fails too and decides the result.
        fs::create_directories(configDir, error);
        if (error) {
            spdlog::warn("Could not create config-path {}! Error: {}", configDir, error.message());
        }
    }
    std::string reason;
    if (!fsutil::writeFileAtomically(configFile, text, &reason)) {
        if (fileCannotBeCreated(configFile)) {
            spdlog::error("Failed to create configuration file");
        } else {
            spdlog::error("Failed to store configuration file");
        }
        spdlog::debug("Configuration::save() - {}", reason);
        return false;
    }
    return true;
}

bool Configuration::load() {
    const fs::path file(configFile);
    removeInterruptedWrites(file.parent_path().string(), [name = file.filename().string()](std::string_view target) {
        return target == name;
    });
    // A directory opens like a file but reads as nothing; it is unreadable, not empty.
    std::error_code error;
    const auto text = fs::is_directory(configFile, error) ? std::nullopt : fsutil::readWholeFile(configFile);
    if (!text) {
        spdlog::warn("Failed to load configuration.");
        keepRejectedFile(std::nullopt);
        return false;
    }
    // Text that is not JSON, or JSON that is not an object, counts as a file
    // whose every entry is invalid: the defaults stay and the file is rewritten.
    const json document = json::parse(*text, nullptr, false);
    const json empty = json::object();
    const json& entries = document.is_object() ? document : empty;

    bool valid = true;
    std::lock_guard lock(mutex);
    const auto take = [&](const char* key, auto accepted, auto apply) {
        const auto found = entries.find(key);
        if (found != entries.end() && accepted(*found)) {
            apply(*found);
        } else {
            valid = false;
        }
    };
    const auto isString = [](const json& value) { return value.is_string(); };

    take("mqttInterval",
         [](const json& value) {
             return isNonNegativeInteger(value) &&
                    value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
         },
         [&](const json& value) { mqttInterval.store(static_cast<std::int64_t>(value.get<std::uint64_t>())); });
    take("mqttBrokerUrl", isString, [&](const json& value) { mqttBrokerUrl = value.get<std::string>(); });
    take("restIp", isString, [&](const json& value) { restIp = value.get<std::string>(); });
    take("restPort",
         [](const json& value) { return isNonNegativeInteger(value) && value.get<std::uint64_t>() <= 65535; },
         [&](const json& value) { restPort = static_cast<std::uint16_t>(value.get<std::uint64_t>()); });
    // A missing or odd log level is no reason to rewrite the file.
    const auto level = entries.find("loglevel");
    if (level != entries.end() && level->is_string()) {
        loglevel = level->get<std::string>();
    }
    take("productInfo", isString, [&](const json& value) { productInfo = value.get<std::string>(); });

    if (valid) {
        spdlog::info("Configuration loaded.");
        return true;
    }
    spdlog::warn("Configuration contains invalid entries! Using defaults...");
    keepRejectedFile(text);
    return false;
}

void Configuration::keepRejectedFile(const std::optional<std::string>& text) const {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(configFile, error))) {
        return;  // nothing there, or nothing save could replace
    }
    const std::string kept = configFile + ".invalid";
    // Readable text is copied, so config.json stays until save replaces it; a
    // file that cannot be read is moved aside, since save would overwrite it.
    std::string reason;
    bool done = false;
    if (text) {
        done = fsutil::writeFileAtomically(kept, *text, &reason);
    } else {
        fs::rename(configFile, kept, error);
        done = !error;
        reason = error.message();
    }
    if (done) {
        spdlog::warn("The configuration that could not be used is kept as {}", kept);
    } else {
        spdlog::warn("Could not keep the configuration that could not be used as {}: {}", kept, reason);
    }
}

}  // namespace veltra::qevo
