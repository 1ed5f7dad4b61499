/*
 * Creates a uniquely named directory with mkdtemp, reads and writes files inside it, and deletes
 * the tree on destruction. Teardown takes two passes: permissions are restored from the top down,
 * and only then can remove_all list and unlink what is there. Teardown ignores filesystem errors,
 * while a failed mkdtemp or rename throws.
 */
#include "common/testing/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace veltra::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag) {
    std::string pattern = (fs::temp_directory_path() / (std::string(tag) + ".XXXXXX")).string();
    // mkdtemp replaces the six X's in this very buffer, so the string is the directory's real name
    // only once the call has succeeded.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    dir_ = pattern;
}

namespace {

// A directory the test made unreadable or unwritable keeps remove_all from its
// entries: the owner gets each directory back before it is listed (links are
// not followed).
void giveBackToOwner(const fs::path& dir) {
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::directory_iterator it(dir, ignored), end; !ignored && it != end; it.increment(ignored)) {
        std::error_code typeError;
        // is_directory follows a link and is_symlink does not; without the second check, a link to
        // "/" would lead the recursion out of the tree.
        if (it->is_directory(typeError) && !it->is_symlink(typeError)) {
            giveBackToOwner(it->path());
        }
    }
}

}  // namespace

TempDir::~TempDir() {
    giveBackToOwner(dir_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string TempDir::read(std::string_view name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    if (!in) {
        return "<missing>";
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void TempDir::write(std::string_view name, std::string_view text) const {
    const fs::path target = dir_ / name;
    const fs::path staged = target.string() + ".staged";
    writeFile(staged, text);
    // Both names share a parent directory, so the rename stays on one filesystem and replaces an
    // existing target in one step.
    fs::rename(staged, target);
}

void writeFile(const fs::path& path, std::string_view text) {
    std::error_code ignored;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ignored);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace veltra::testing
