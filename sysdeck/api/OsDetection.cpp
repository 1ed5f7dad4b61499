/*
 * Picks the settings and firmware back-ends that fit the running system. getOsRelease parses the
 * os-release file into a map, the select functions turn that map into an enum value and log the
 * choice, and the create functions build the matching object. Selection is separate from
 * construction, so it can run on any given map, though the firmware choice may also look for a
 * marker file on disk. Each create call reads os-release afresh.
 */
#include "sysdeck/api/OsDetection.h"

#include "sysdeck/firmware/FirmwareServices.h"
#include "sysdeck/settings/SettingsServiceDebian.h"
#include "sysdeck/settings/SettingsServiceYocto.h"
#include "sysdeck/settings/SystemRoot.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace veltra::qevo {

namespace {

// ID and PRETTY_NAME; false (with the factory's warning) when one is missing.
bool identify(const OsRelease& release, const char* factory, std::string& id) {
    try {
        // id is already set when PRETTY_NAME turns out to be missing, but both callers return None
        // on false and drop it.
        id = release.at("ID");
        const std::string& prettyName = release.at("PRETTY_NAME");
        spdlog::info("Running on: {}", prettyName);
        return true;
    } catch (const std::out_of_range& e) {
        spdlog::warn("{}() - probably malformed os-release file: {}", factory, e.what());
        return false;
    }
}

}  // namespace

OsRelease getOsRelease() {
    OsRelease release;
    std::ifstream in(SystemRoot::path(kOsReleaseFile));
    if (!in) {
        return release;
    }
    try {
        // Group 1 is the key and group 2 the value without its surrounding double quotes:
        // PRETTY_NAME="Debian 12" gives Debian 12, ID=debian gives debian. The raw string needs
        // its own delimiter because the pattern itself contains a parenthesis followed by a quote.
        static const std::regex line(R"re(^(\S+)="*([^"]*)"*$)re", std::regex::ECMAScript);
        std::string text;
        std::smatch match;
        while (std::getline(in, text)) {
            if (!text.empty() && std::regex_match(text, match, line)) {
                // A key that appears twice keeps its last value.
                release[match[1].str()] = match[2].str();
            }
        }
    } catch (const std::regex_error& e) {
        spdlog::error("getOsRelease() - regex error: {}", e.what());
    } catch (const std::invalid_argument& e) {
        spdlog::warn("getOsRelease() - invalid_argument: {}", e.what());
    } catch (const std::out_of_range& e) {
        spdlog::warn("getOsRelease() - out_of_range: {}", e.what());
    }
    return release;
}

SettingsBackend selectSettingsBackend(const OsRelease& release) {
    std::string id;
    // An empty map gives None without a warning, as identify is not reached.
    if (release.empty() || !identify(release, "createSettingsService", id)) {
        return SettingsBackend::None;
    }
    if (id == "ampliphy") {
        spdlog::info("Instanciating: SettingsServiceYocto ...");
        return SettingsBackend::Yocto;
    }
    if (id == "debian" || id == "ubuntu" || id == "raspbian") {
        spdlog::info("Instanciating: SettingsServiceDebian (debian-like OS detected) ...");
        return SettingsBackend::Debian;
    }
    if (id == "manjaro") {
        spdlog::info("Instanciating: SettingsServiceDebian for Manjaro (untested/unsupported) ...");
        return SettingsBackend::Debian;
    }
    return SettingsBackend::None;
}

FirmwareBackend selectFirmwareBackend(const OsRelease& release) {
    std::string id;
    if (release.empty() || !identify(release, "createFirmwareService", id)) {
        return FirmwareBackend::None;
    }
    // Tested before the marker file, so ampliphy gets Rauc even where the marker exists.
    if (id == "ampliphy") {
        spdlog::info("Instanciating: FirmwareServiceRauc ...");
        return FirmwareBackend::Rauc;
    }
    std::error_code error;
    // The error_code overload returns false on a failed lookup instead of throwing, so such a
    // system ends at Noop.
    if (std::filesystem::exists(SystemRoot::path(kMenderMarkerFile), error)) {
        spdlog::info("Instanciating: FirmwareServiceMender ...");
        return FirmwareBackend::Mender;
    }
    // Unlike the settings choice, an unknown ID such as "fedora" still gets a back-end here.
    spdlog::info("Instanciating: FirmwareServiceNoop ...");
    return FirmwareBackend::Noop;
}

std::unique_ptr<ISettingsService> createSettingsService() {
    switch (selectSettingsBackend(getOsRelease())) {
    case SettingsBackend::Yocto:
        return std::make_unique<SettingsServiceYocto>();
    case SettingsBackend::Debian:
        return std::make_unique<SettingsServiceDebian>();
    case SettingsBackend::None:
        break;
    }
    return nullptr;
}

std::unique_ptr<IFirmwareService> createFirmwareService() {
    switch (selectFirmwareBackend(getOsRelease())) {
    case FirmwareBackend::Rauc:
        return std::make_unique<FirmwareServiceRauc>();
    case FirmwareBackend::Mender:
        return std::make_unique<FirmwareServiceMender>();
    case FirmwareBackend::Noop:
        return std::make_unique<FirmwareServiceNoop>();
    case FirmwareBackend::None:
        break;
    }
    return nullptr;
}

}  // namespace veltra::qevo
