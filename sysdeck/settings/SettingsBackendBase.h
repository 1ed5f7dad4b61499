#pragma once

#include "sysdeck/settings/ISettingsService.h"
#include "sysdeck/settings/ServiceUtilities.h"

#include <memory>
#include <string>

namespace veltra::qevo {

// What every settings back-end shares: the utilities it reaches the system
// through, and the operations that are the same on every image (licence texts
// and documents, the system time, a MAC address). Everything else is the
// back-end's own: it stays pure here, so a back-end that forgets one does not
// compile.
class SettingsBackendBase : public ISettingsService {
public:
    std::string getSystemTime() override;
    std::string getMacAddress(const std::string& interfaceName) override;
    std::vector<std::string> getComponentsWithLicenseInfo() override;
    std::vector<LicenseEntry> getLicenses(const std::string& componentName) override;
    std::string getLicensesHtml(const std::string& componentName, const std::vector<LicenseEntry>& licenses) override;
    std::vector<DocumentEntry> getManuals() override;
    std::vector<DocumentEntry> getShortGuides() override;

protected:
    SettingsBackendBase() = default;
    // Tests hand in utilities of their own.
    explicit SettingsBackendBase(std::shared_ptr<IServiceUtilities> replacement) : utilities(std::move(replacement)) {}

    std::shared_ptr<IServiceUtilities> utilities = std::make_shared<ServiceUtilities>();
};

}  // namespace veltra::qevo
