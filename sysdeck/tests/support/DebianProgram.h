#pragma once

// The sysdeck program on a Debian root tree with fake commands, and a client to it.

#include "sysdeck/tests/support/SysdeckProgram.h"

namespace sysdecktest {

class DebianProgram : public SysdeckProgram {
protected:
    DebianProgram() : SysdeckProgram("ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n") {}

    Answer put(const std::string& path, const std::string& body, const std::string& role = "ADMIN") {
        return client->send("PUT", path, body, {{"X-ROLE", role}});
    }
    Answer post(const std::string& path, const std::string& body, const std::string& role = "ADMIN") {
        return client->send("POST", path, body, {{"X-ROLE", role}});
    }
};

}  // namespace sysdecktest
