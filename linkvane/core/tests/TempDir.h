#pragma once

// The shared temporary directory under the name this folder's tests used.
#include "common/testing/TempDir.h"

namespace lvtest {
using veltra::testing::TempDir;
using veltra::testing::writeFile;
}  // namespace lvtest
