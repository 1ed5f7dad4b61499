#pragma once

// The zone names no back-end may take and the ways the zone file cannot be
// written, for the tests of both back-ends and of the endpoints.
//
// Zone names no back-end may take, each beside what makes it tempting in a
// tree: Debian's "localtime" link to /etc/localtime (the link the zone is set
// through), its "posix/" tree of links to the zones, a "right/" tree of real
// zone files that count leap seconds, an alias that is a link, a directory
// reached through a link, a FIFO under a zone's name, and names with control
// characters beside a real zone.

#include "sysdeck/tests/support/TempTree.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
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

// A way /etc/timezone cannot be written, planted where it stood.
struct UnwritableZoneFile {
    const char* what;
    std::function<void(const TempTree&)> plant;
};

inline std::vector<UnwritableZoneFile> unwritableZoneFiles() {
    const auto replace = [](const TempTree& tree) {
        std::filesystem::remove(tree.path("/etc/timezone"));
        tree.makeDirectory("/data/etc/zone-directory");
    };
    return {
        {"a link to a directory",
         [=](const TempTree& tree) {
             replace(tree);
             std::filesystem::create_symlink("/data/etc/zone-directory", tree.path("/etc/timezone"));
         }},
        {"a directory",
         [=](const TempTree& tree) {
             replace(tree);
             tree.makeDirectory("/etc/timezone");
         }},
    };
}

// Time configurations refused for their zone, which must change nothing,
// not even the NTP settings beside the zone.
struct RefusedTimeConfiguration {
    const char* what;
    std::string body;
};

inline std::vector<RefusedTimeConfiguration> timeConfigurationsRefusedForTheirZone() {
    return {
        {"zone with a NUL", R"({"timezone":"Europe/Berlin\u0000x"})"},
        {"zone that is a link out of the zone directory", R"({"timezone":"localtime"})"},
        {"valid NTP beside an unknown zone",
         R"({"ntpServer":{"isEnabled":true,"servers":["changed.example"]},"timezone":"Nowhere/Atlantis"})"},
        {"NTP off beside an unknown zone", R"({"ntpServer":{"isEnabled":false},"timezone":"Nowhere/Atlantis"})"},
    };
}

}  // namespace sysdecktest
