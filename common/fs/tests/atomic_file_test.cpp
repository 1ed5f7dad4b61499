#include "common/fs/AtomicFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("atomic-file-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(dir);
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    fs::path dir;
};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporaryFile) {
    const auto file = dir / "config.json";
    ASSERT_TRUE(fsutil::writeFileAtomically(file, "first"));
    ASSERT_TRUE(fsutil::writeFileAtomically(file, "second, longer"));
    EXPECT_EQ(fsutil::readWholeFile(file).value(), "second, longer");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, KeepsPermissionsOfTheReplacedFile) {
    const auto file = dir / "secret";
    ASSERT_TRUE(fsutil::writeFileAtomically(file, "a"));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(fsutil::writeFileAtomically(file, "b"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AtomicFileTest, GivenModeReplacesWhateverTheOldFileHad) {
    const auto file = dir / "key";
    ASSERT_TRUE(fsutil::writeFileAtomically(file, "old"));
    fs::permissions(file, fs::perms::all);
    ASSERT_TRUE(fsutil::writeFileAtomically(file, "new", 0600));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fsutil::readWholeFile(file).value(), "new");
}

TEST_F(AtomicFileTest, FailureIntoMissingDirectoryReportsAndWritesNothing) {
    std::string error;
    EXPECT_FALSE(fsutil::writeFileAtomically(dir / "missing" / "file", "x", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(entries(), 0u);
}

TEST_F(AtomicFileTest, FailureOnRenameKeepsTheOldFile) {
    // A directory in the target's place makes the rename fail after the temporary file was written.
    const auto target = dir / "taken";
    fs::create_directories(target / "child");
    std::string error;
    EXPECT_FALSE(fsutil::writeFileAtomically(target, "x", &error));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, ReadOfMissingFileIsEmptyOptional) {
    EXPECT_FALSE(fsutil::readWholeFile(dir / "nothing").has_value());
}

}  // namespace

// What a writer killed between mkstemp and rename leaves is removed; nothing else is.
TEST_F(AtomicFileTest, StaleTemporaryFilesOfKilledWritersAreRemovedAndNothingElse) {
    const auto leftover = [&](const std::string& target) {
        std::string pattern = (dir / ("." + target + ".XXXXXX")).string();
        const int fd = ::mkstemp(pattern.data());
        EXPECT_GE(fd, 0);
        ::close(fd);
        return fs::path(pattern);
    };
    ASSERT_TRUE(fsutil::writeFileAtomically(dir / "config.json", "{}"));
    const fs::path stale[] = {leftover("config.json"), leftover("config.json"), leftover("master1.json")};
    const fs::path otherTarget = leftover("notes.txt");
    const fs::path kept[] = {dir / ".config.json.new", dir / ".config.json.ab-cd!", dir / "config.json.Ab12Cd",
                             dir / ".Ab12Cd"};
    for (const auto& path : kept) {
        ASSERT_TRUE(fsutil::writeFileAtomically(path, "mine"));
    }
    fs::create_directory(dir / ".master2.json.Ab12Cd");  // a directory of that name is someone else's
    fs::create_symlink(dir / "config.json", dir / ".master3.json.Ab12Cd");

    auto removed = fsutil::removeStaleTemporaryFiles(
        dir, [](std::string_view target) { return target.size() > 5 && target.substr(target.size() - 5) == ".json"; });
    std::sort(removed.begin(), removed.end());
    std::vector<fs::path> expected(std::begin(stale), std::end(stale));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const auto& path : stale) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    for (const auto& path : kept) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    EXPECT_TRUE(fs::exists(otherTarget)) << "not one of the caller's files";
    EXPECT_TRUE(fs::is_directory(dir / ".master2.json.Ab12Cd"));
    EXPECT_TRUE(fs::is_symlink(dir / ".master3.json.Ab12Cd"));
    EXPECT_EQ(fsutil::readWholeFile(dir / "config.json"), "{}");

    // Without a filter every target counts.
    EXPECT_EQ(fsutil::removeStaleTemporaryFiles(dir), (std::vector<fs::path>{otherTarget}));
    EXPECT_TRUE(fsutil::removeStaleTemporaryFiles(dir / "missing").empty());
}
