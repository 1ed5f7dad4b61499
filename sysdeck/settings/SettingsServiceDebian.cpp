/*
 * Builds the Debian back-end, either on the default utilities or on ones handed in.
 */
#include "sysdeck/settings/SettingsServiceDebian.h"

namespace veltra::qevo {

SettingsServiceDebian::SettingsServiceDebian() = default;

SettingsServiceDebian::SettingsServiceDebian(std::shared_ptr<IServiceUtilities> replacement)
    : SettingsBackendBase(std::move(replacement)) {}

}  // namespace veltra::qevo
