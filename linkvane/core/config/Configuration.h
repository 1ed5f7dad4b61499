#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace veltra::qevo {

// The settings of linkvane, kept in config.json in the configuration directory.
//
// One object serves the process (getInstance); tests build their own objects on
// a temporary directory or point the process-wide one at one (resetInstance).
// The interval is an atomic because the on-board gatherer reads it every cycle
// and must never wait for the REST threads; the texts and the port live under
// the mutex, which save holds through the write so each save is one snapshot.
class Configuration {
public:
    static constexpr const char* kFileName = "config.json";

    // The process-wide object, built on first use at getConfigLocation().
    // Throws what getConfigLocation throws when that fails; start-up asks for
    // the location first, so later callers always get the object.
    static Configuration& getInstance();

    // Points the process-wide object at `directory` with every value at its
    // default (builds it when it does not exist yet). Only while no other
    // thread uses the configuration; references handed out stay valid.
    static Configuration& resetInstance(const std::filesystem::path& directory);

    // A standalone configuration for config.json in `directory`, all values at their defaults.
    explicit Configuration(const std::filesystem::path& directory);
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // Reads config.json. False when it is missing, unreadable or holds an
    // invalid entry; accepted entries are taken all the same, the rest keep
    // their defaults, so a following save writes the repaired file.
    bool load();
    // Writes config.json (sorted keys, two-blank indent, no final line feed)
    // through a temporary file, so a crash never leaves half a file.
    bool save();

    const std::string& getConfigDir() const { return configDir; }
    const std::string& getConfigFile() const { return configFile; }

    std::string getLogLevel() const;
    std::int64_t getMqttInterval() const { return mqttInterval.load(); }
    void setMqttInterval(std::int64_t intervalMs) { mqttInterval.store(intervalMs); }
    std::string getMqttBrokerUrl() const;
    std::string getRestIp() const;
    std::uint16_t getRestPort() const;
    std::string getProductInfoPath() const;

    // The file as save writes it, from the current values.
    std::string toText() const;

private:
    void resetTo(const std::filesystem::path& directory);
    std::string toTextLocked() const;
    // A config.json that is there but cannot be used is about to be replaced
    // by the defaults: what the user wrote is kept beside it first.
    void keepRejectedFile(const std::optional<std::string>& text) const;

    std::string configDir;
    std::string configFile;
    std::string loglevel;
    std::atomic<std::int64_t> mqttInterval{0};
    std::string mqttBrokerUrl;
    std::string restIp;
    std::uint16_t restPort = 0;
    std::string productInfo;
    mutable std::mutex mutex;
};

}  // namespace veltra::qevo
