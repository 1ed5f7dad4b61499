#pragma once

// Zone names no back-end may take, each beside what makes it tempting in a
// tree: Debian's "localtime" link to /etc/localtime (the link the zone is set
// through), its "posix/" tree of links to the zones, a "right/" tree of real
// zone files that count leap seconds, an alias that is a link, a directory
// reached through a link, a FIFO under a zone's name, and names with control
// characters beside a real zone.

#include "sysdeck/tests/support/TempTree.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sysdecktest {

inline std::vector<std::string> plantRefusedZones(const TempTree& tree) {
    tree.write("/usr/share/zoneinfo/Europe/Berlin", "TZif");
    tree.write("/usr/share/zoneinfo/Etc/UTC", "TZif");
    tree.write("/usr/share/zoneinfo/right/Europe/Berlin", "TZif");
    tree.write("/usr/share/zoneinfo/right/Etc/UTC", "TZif");
    tree.makeDirectory("/usr/share/zoneinfo/posix");
    const auto link = [&](const std::string& target, const std::string& name) {
        std::filesystem::create_symlink(target, tree.path("/usr/share/zoneinfo/" + name));
    };
    link("/etc/localtime", "localtime");
    link("../Europe", "posix/Europe");
    link("../Etc", "posix/Etc");
    link("Etc/UTC", "Zulu");
    link("Europe", "Linked");
    ::mkfifo(tree.path("/usr/share/zoneinfo/Etc/Pipe").c_str(), 0644);
    return {"localtime",
            std::string("Europe/Berlin\0x", 15),
            std::string("Europe/Berlin\0", 14),
            "Europe/Berlin\n",
            "Europe/Berlin\r",
            "Etc/\x1b[2JUTC",
            "posix/Europe/Berlin",
            "posix/Etc/UTC",
            "right/Europe/Berlin",
            "right/Etc/UTC",
            "Zulu",
            "Linked/Berlin",
            "Etc/Pipe"};
}

}  // namespace sysdecktest
