#pragma once

#include <string>
#include <string_view>

namespace veltra::qevo {

// The directory that stands for "/" in every operating-system path sysdeck
// reads or writes. It is "/" on a gateway; tests and the demo set
// SYSDECK_ROOT (or call set) to work on a tree of their own, so nothing of
// the machine they run on is touched.
class SystemRoot {
public:
    static std::string root();
    // Replaces the root for the whole process (tests, before any request runs).
    static void set(std::string root);
    // `osPath` below the root; a relative path is returned as it is.
    static std::string path(std::string_view osPath);
};

}  // namespace veltra::qevo
