#pragma once

// A temporary directory that stands for "/" while it lives: SystemRoot points
// at it, files are laid out by their operating-system paths, and everything
// is removed again at the end.

#include "sysdeck/settings/SystemRoot.h"

#include "common/testing/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sysdecktest {

class TempTree {
public:
    // `activate`: make it the process's SystemRoot until destruction.
    explicit TempTree(bool activate = true) : active_(activate) {
        if (active_) {
            veltra::qevo::SystemRoot::set(root_);
        }
    }
    ~TempTree() {
        if (active_) {
            veltra::qevo::SystemRoot::set("/");
        }
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    // The real location of an operating-system path inside the tree.
    std::string path(std::string_view osPath) const { return root_ + std::string(osPath); }

    // Writes `content` to `osPath`, creating the directories above it.
    void write(std::string_view osPath, std::string_view content) const {
        const std::filesystem::path file = path(osPath);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    void makeDirectory(std::string_view osPath) const { std::filesystem::create_directories(path(osPath)); }
    std::string read(std::string_view osPath) const {
        std::ifstream in(path(osPath), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(std::string_view osPath) const {
        std::error_code ignored;
        return std::filesystem::exists(std::filesystem::symlink_status(path(osPath), ignored));
    }

private:
    veltra::testing::TempDir dir_{"sysdeck-root"};
    std::string root_ = dir_.string();
    bool active_;
};

}  // namespace sysdecktest
