#pragma once

// The licence texts of the image's open-source components under
// /usr/share/licenses, and the fixed document lists: the same on both images,
// so both settings back-ends serve them from here.

#include "sysdeck/settings/IServiceUtilities.h"
#include "sysdeck/settings/ISettingsService.h"

#include <string>
#include <vector>

namespace veltra::qevo::licenses {

inline constexpr const char* kLicenseRoot = "/usr/share/licenses";

std::vector<std::string> getComponentsWithLicenseInfo(IServiceUtilities& utilities);
std::vector<LicenseEntry> getLicenses(IServiceUtilities& utilities, const std::string& componentName);
// Every text the page embeds is escaped, so a licence file holding markup
// shows as text.
std::string getLicensesHtml(const std::string& componentName, const std::vector<LicenseEntry>& licenses);
std::vector<DocumentEntry> getManuals();
std::vector<DocumentEntry> getShortGuides();

std::string escapeHtml(const std::string& text);

}  // namespace veltra::qevo::licenses
