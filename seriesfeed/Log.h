#pragma once

// The time-series writer's parts write through the service frame's
// process-wide console logger.

#include "services/skeleton/Log.h"

namespace seriesfeed {
namespace log = ::skeleton::log;
}  // namespace seriesfeed
