#pragma once

// Route patterns (registered without a leading slash). Each route is its base followed by one segment, so a base always
// exists before what is built from it.

#include <string>

namespace veltra::qevo::routes {

inline const std::string kSettingsPrefix = "api/veltra";
inline const std::string kLicensePrefix = "veltra/v1";

inline const std::string kApis = kSettingsPrefix + "/apis";
inline const std::string kIdentification = kSettingsPrefix + "/identification";
inline const std::string kIdentificationConfiguration = kIdentification + "/configuration";
inline const std::string kCapabilities = kSettingsPrefix + "/capabilities";
inline const std::string kDocuments = kSettingsPrefix + "/documents";
inline const std::string kTime = kSettingsPrefix + "/time";
inline const std::string kTimeConfiguration = kSettingsPrefix + "/time/configuration";
inline const std::string kNetwork = kSettingsPrefix + "/network";
inline const std::string kNetworkConfiguration = kNetwork + "/configuration";
// Clients call it with "network/configuration" twice, exactly like this.
inline const std::string kNetworkStore = kNetworkConfiguration + "/network/configuration/store";
inline const std::string kReboot = kSettingsPrefix + "/reboot";
inline const std::string kShutdown = kSettingsPrefix + "/shutdown";
inline const std::string kStatus = kSettingsPrefix + "/status";
inline const std::string kPing = kSettingsPrefix + "/network/ping";
inline const std::string kLicenseList = kLicensePrefix + "/licenseInfo";
inline const std::string kLicenseOfComponent = kLicensePrefix + "/licenseInfo/{componentName}";
inline const std::string kFirmware = kSettingsPrefix + "/firmware";
inline const std::string kFirmwareItem = kFirmware + "/{firmwareId}";
inline const std::string kFirmwareUpdate = kFirmwareItem + "/update";
inline const std::string kFirmwareUpload = kFirmwareItem + "/upload";
inline const std::string kFirmwareInstall = kFirmwareItem + "/install";
inline const std::string kFirmwareCancel = kFirmwareInstall + "/cancel";

}  // namespace veltra::qevo::routes
