#pragma once

// The sysdeck program on a Yocto root tree with fake commands, and a client to it.

#include "sysdeck/tests/support/SysdeckProgram.h"

namespace sysdecktest {

class YoctoProgram : public SysdeckProgram {
protected:
    YoctoProgram() : SysdeckProgram("ID=ampliphy\nPRETTY_NAME=\"Ampliphy\"\n") {}
};

}  // namespace sysdecktest
