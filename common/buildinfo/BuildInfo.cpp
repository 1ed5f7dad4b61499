/*
 * Turns the build-time LV_BUILDINFO_ macros into strings, each held in a function-local static of
 * its own getter: callers may keep the returned reference while the program runs, and the language
 * makes the first call thread-safe.
 */
#include "common/buildinfo/BuildInfo.h"

#include "common/buildinfo/BuildInfoValues.h"

namespace buildinfo {

const std::string& getVersion() {
    static const std::string value = LV_BUILDINFO_VERSION;
    return value;
}

const std::string& getBuildNumber() {
    static const std::string value = LV_BUILDINFO_BUILD_NUMBER;
    return value;
}

const std::string& getBuildTimestamp() {
    static const std::string value = LV_BUILDINFO_BUILD_TIMESTAMP;
    return value;
}

const std::string& getGitCommit() {
    static const std::string value = LV_BUILDINFO_GIT_COMMIT;
    return value;
}

const std::string& getGitRefSpec() {
    static const std::string value = LV_BUILDINFO_GIT_REFSPEC;
    return value;
}

const std::string& getGitBranch() {
    static const std::string value = LV_BUILDINFO_GIT_BRANCH;
    return value;
}

}  // namespace buildinfo
