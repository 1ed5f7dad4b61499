#include "sysdeck/settings/SettingsServiceDebian.h"

namespace veltra::qevo {

}  // namespace veltra::qevo
