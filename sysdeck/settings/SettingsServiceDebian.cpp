#include "sysdeck/settings/SettingsServiceDebian.h"

namespace veltra::qevo {

SettingsServiceDebian::SettingsServiceDebian() : PlaceholderSettingsService("SettingsServiceDebian") {}

SettingsServiceDebian::SettingsServiceDebian(std::shared_ptr<IServiceUtilities> replacement)
    : PlaceholderSettingsService("SettingsServiceDebian") {
    utilities = std::move(replacement);
}

}  // namespace veltra::qevo
