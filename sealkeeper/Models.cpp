/*
 * Joins paths with a slash added only where missing; an empty directory becomes "/", so "a" gives
 * "/a".
 */
#include "sealkeeper/Models.h"

namespace sealkeeper {

std::string withTrailingSlash(std::string directory) {
    if (directory.empty() || directory.back() != '/') {
        directory += '/';
    }
    return directory;
}

std::string joinPath(const std::string& directory, const std::string& name) {
    return withTrailingSlash(directory) + name;
}

}  // namespace sealkeeper
