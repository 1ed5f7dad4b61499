#pragma once

#include "common/apiserver/ApiController.h"

namespace veltra::qevo {

using apiserver::ApiController;

// Logs `message` at critical level and ends the process with status 1 at once
// (a server thread has no way back to main). Used when no back-end fits.
[[noreturn]] void endProcessForMissingBackend(const char* message);

}  // namespace veltra::qevo
