#pragma once

// A private directory per test, removed with everything in it, and a plain
// file writer for laying out what a test reads.

#include <filesystem>
#include <string>
#include <string_view>

namespace veltra::testing {

// A fresh directory "<tag>.XXXXXX" under the system's temporary directory (mkdtemp,
// mode 0700). The destructor removes it even where a test took the write or search
// permission away from a directory inside it.
class TempDir {
public:
    TempDir() : TempDir("test") {}
    explicit TempDir(std::string_view tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    std::string string() const { return dir_.string(); }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return dir_ / name; }
    operator const std::filesystem::path&() const { return dir_; }

    // The path of `name` inside, as a string.
    std::string file(std::string_view name) const { return (dir_ / name).string(); }
    // The contents of `name`, or "<missing>" when it cannot be read (so a test
    // that expects an empty file does not pass on a missing one).
    std::string read(std::string_view name) const;
    // Replaces `name` whole: written beside and renamed, so a program watching
    // the directory never reads it half-written.
    void write(std::string_view name, std::string_view text) const;

private:
    std::filesystem::path dir_;
};

// Writes `text` as it stands (no atomic replace), creating the directories above it.
void writeFile(const std::filesystem::path& path, std::string_view text);
// The whole file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace veltra::testing
