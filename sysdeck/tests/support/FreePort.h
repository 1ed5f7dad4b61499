#pragma once

#include "common/testing/FreePort.h"

namespace sysdecktest {

using veltra::testing::freeLoopbackPort;

}  // namespace sysdecktest
