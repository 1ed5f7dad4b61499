#pragma once

#include <string>

// What this binary was built from. Each text is made once, on first use; the git items, and the
// build number (the commits up to this one), read "unknown" for a build outside a git checkout.
namespace buildinfo {

const std::string& getVersion();         // of the project: "1.0.0"
const std::string& getBuildNumber();     // "412"
const std::string& getBuildTimestamp();  // "2027-01-04T21:42:33Z"
const std::string& getGitCommit();       // the full hash
const std::string& getGitRefSpec();      // "refs/heads/main"
const std::string& getGitBranch();       // "main"

}  // namespace buildinfo
