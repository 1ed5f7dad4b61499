#pragma once

// The logger the time-series writer's parts write through, in one place so the
// whole program follows the process-wide logger of the service frame.

#include <spdlog/spdlog.h>

namespace seriesfeed {
namespace log = ::spdlog;
}  // namespace seriesfeed
