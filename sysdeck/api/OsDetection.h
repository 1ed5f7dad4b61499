#pragma once

#include "sysdeck/firmware/IFirmwareService.h"
#include "sysdeck/settings/ISettingsService.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace veltra::qevo {

inline constexpr const char* kOsReleaseFile = "/etc/os-release";
// Its existence, of any file type, marks the image with Mender's update client.
inline constexpr const char* kMenderMarkerFile = "/etc/ovi/ovi-version";

using OsRelease = std::unordered_map<std::string, std::string>;

// "/etc/os-release" below SystemRoot as key -> value; empty when it cannot be read.
OsRelease getOsRelease();

enum class SettingsBackend { None, Yocto, Debian };
enum class FirmwareBackend { None, Rauc, Mender, Noop };

// The choices alone, logged as the factories log them.
SettingsBackend selectSettingsBackend(const OsRelease& release);
FirmwareBackend selectFirmwareBackend(const OsRelease& release);

// Null when no back-end fits this operating system.
std::unique_ptr<ISettingsService> createSettingsService();
std::unique_ptr<IFirmwareService> createFirmwareService();

}  // namespace veltra::qevo
