#pragma once

// A directory tree as text, for tests that a run left it as it was: every
// entry below the root (links not followed) with its type and mode, a file
// with its bytes, a link with its target.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace veltra::testing {

inline std::string treeSnapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return "<absent>\n";
    std::vector<fs::path> entries{root};
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto& entry : entries) {
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) continue;
        out += fs::relative(entry, root, ec).string() + " mode " + std::to_string(st.st_mode & 07777);
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(entry, std::ios::binary);
            out += " file: " + std::string(std::istreambuf_iterator<char>(in), {});
        } else if (S_ISLNK(st.st_mode)) {
            out += " link to " + fs::read_symlink(entry, ec).string();
        } else if (S_ISDIR(st.st_mode)) {
            out += " directory";
        }
        out += "\n";
    }
    return out;
}

}  // namespace veltra::testing
