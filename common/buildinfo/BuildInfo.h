#pragma once

#include <string>

// What this binary was built from. Each text is made once, on first use.
namespace buildinfo {

const std::string& getVersion();
const std::string& getBuildNumber();
const std::string& getBuildTimestamp();
const std::string& getGitCommit();
const std::string& getGitRefSpec();

}  // namespace buildinfo
