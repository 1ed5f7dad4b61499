#include "sysdeck/settings/SettingsServiceDebian.h"

#include "sysdeck/settings/BackendConstants.h"
#include "sysdeck/settings/BackendSupport.h"

namespace veltra::qevo {

SettingsServiceDebian::SettingsServiceDebian() { removeLeftovers(); }

SettingsServiceDebian::SettingsServiceDebian(std::shared_ptr<IServiceUtilities> replacement)
    : SettingsBackendBase(std::move(replacement)) {
    removeLeftovers();
}

void SettingsServiceDebian::removeLeftovers() {
    // The tools this back-end runs write the other files themselves.
    removeLeftoversOfKilledWrites({std::string(debian::kTimesyncdConfFile)});
}

}  // namespace veltra::qevo
