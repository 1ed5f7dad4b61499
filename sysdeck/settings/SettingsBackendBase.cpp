/*
 * Answers the requests that need nothing specific to an image. The time comes from the system
 * clock, a MAC address from sysfs through the shared utilities, and licence texts and documents
 * from the licenses functions.
 */
#include "sysdeck/settings/SettingsBackendBase.h"

#include "sysdeck/settings/LicenseTexts.h"

#include <date/date.h>
#include <spdlog/spdlog.h>

namespace veltra::qevo {

std::string SettingsBackendBase::getSystemTime() {
    return date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

std::string SettingsBackendBase::getMacAddress(const std::string& interfaceName) {
    // Checked first because the name becomes part of a path: a slash in it could lead out of
    // /sys/class/net.
    if (!utilities->isValidInterfaceName(interfaceName)) {
        spdlog::error("getMacAddress() - invalid interface name '{}'", interfaceName);
        return {};
    }
    const std::string path = "/sys/class/net/" + interfaceName + "/address";
    std::error_code error;
    // Asked before reading, so an absent interface gives an empty text without readFile logging an
    // error.
    if (!utilities->exists(path, error)) {
        return {};
    }
    std::string mac = utilities->readFile(path);
    // sysfs ends the value with a newline.
    if (!mac.empty() && mac.back() == '\n') {
        mac.pop_back();
    }
    return mac;
}

// The licence texts and documents are the same on every image.
std::vector<std::string> SettingsBackendBase::getComponentsWithLicenseInfo() {
    return licenses::getComponentsWithLicenseInfo(*utilities);
}
std::vector<LicenseEntry> SettingsBackendBase::getLicenses(const std::string& componentName) {
    return licenses::getLicenses(*utilities, componentName);
}
std::string SettingsBackendBase::getLicensesHtml(const std::string& componentName,
                                                 const std::vector<LicenseEntry>& entries) {
    return licenses::getLicensesHtml(componentName, entries);
}
std::vector<DocumentEntry> SettingsBackendBase::getManuals() { return licenses::getManuals(); }
std::vector<DocumentEntry> SettingsBackendBase::getShortGuides() { return licenses::getShortGuides(); }

}  // namespace veltra::qevo
