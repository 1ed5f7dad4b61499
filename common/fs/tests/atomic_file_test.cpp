/*
 * Exercises reading, atomic replacement, writing through links and the clean-up of leftovers
 * against real files in a temporary directory. Most tests write through the library, then check
 * content, permissions or file types on disk, and several count directory entries to show that no
 * temporary file stays behind. The in-place case needs a read-only mount, so it runs inside a
 * mount namespace and is skipped where none can be had. Later steps in a test often build on files
 * that earlier steps made.
 */
#include "common/fs/ReadFile.h"
#include "common/fs/WriteFile.h"
#include "common/testing/TempDir.h"
#include "common/testing/MountNamespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using veltra::testing::bindOnto;
using veltra::testing::bindReadOnly;
using veltra::testing::inMountNamespace;

namespace {

// Gives each test its own directory, since gtest builds a new fixture object for every test.
class AtomicFileTest : public ::testing::Test {
protected:
    // Counts direct children, names with a leading dot included, so a forgotten temporary file
    // shows up here.
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    veltra::testing::TempDir tree{"atomic-file"};
    // Initialised from tree, so it must be declared after it.
    fs::path dir = tree.path();
};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporaryFile) {
    const auto file = dir / "config.json";
    ASSERT_TRUE(fsutil::writeFileAtomically(file, "first"));
    ASSERT_TRUE(fsutil::writeFileAtomically(file, "second, longer"));
    EXPECT_EQ(fsutil::readWholeFile(file).value(), "second, longer");
    // Two writes leave one entry: each temporary file became the target through its rename.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, KeepsPermissionsOfTheReplacedFile) {
    const auto file = dir / "secret";
    ASSERT_TRUE(fsutil::writeFileAtomically(file, "a"));
    // 0600 differs from the 0644 a new file gets, so the check below fails if the old mode is not
    // carried over.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(fsutil::writeFileAtomically(file, "b"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AtomicFileTest, GivenModeReplacesWhateverTheOldFileHad) {
    const auto file = dir / "key";
    ASSERT_TRUE(fsutil::writeFileAtomically(file, "old"));
    // With the old file at 0777, a mode copied from it could not pass for the requested 0600.
    fs::permissions(file, fs::perms::all);
    ASSERT_TRUE(fsutil::writeFileAtomically(file, "new", 0600));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fsutil::readWholeFile(file).value(), "new");
}

TEST_F(AtomicFileTest, FailureIntoMissingDirectoryReportsAndWritesNothing) {
    std::string error;
    // The parent does not exist, so mkstemp already fails. The count of 0 also shows that the
    // missing directory was not created.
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
    // The one entry is the directory itself, so the temporary file was removed after the failed
    // rename.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, ALinkStaysALinkAndTheFileItNamesGetsTheContent) {
    // The ways a read-only image links its settings to a writable place: an
    // absolute target (taken below the root), a relative one, a chain of two,
    // and a link whose file does not exist yet.
    const fs::path root = dir / "root";
    fs::create_directories(root / "etc");
    fs::create_directories(root / "data" / "etc");
    struct Case {
        const char* name;
        fs::path linkTarget;
        fs::path file;  // below root
    };
    // The hosts target climbs out of etc with "..", and ntp.conf points to a second link beside
    // it, which is made after the loop.
    const Case cases[] = {
        {"hostname", "/data/etc/hostname", "data/etc/hostname"},
        {"hosts", "../data/etc/hosts", "data/etc/hosts"},
        {"ntp.conf", "ntp.conf.link", "data/etc/ntp.conf"},
        {"timezone", "/data/etc/timezone", "data/etc/timezone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // timezone gets no file, so its link dangles until the write creates the target.
        if (std::string(c.name) != "timezone") {
            std::ofstream(root / c.file) << "old";
        }
        fs::create_symlink(c.linkTarget, root / "etc" / c.name);
    }
    fs::create_symlink("/data/etc/ntp.conf", root / "etc" / "ntp.conf.link");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fsutil::FileWriteReport report;
        std::string error;
        ASSERT_TRUE(fsutil::writeFileThroughLinks(root / "etc" / c.name, "new", root, &report, &error)) << error;
        EXPECT_TRUE(fs::is_symlink(root / "etc" / c.name));
        EXPECT_EQ(fsutil::readWholeFile(root / c.file).value_or(""), "new");
        // Plain equality works because resolveLinks normalises the path:
        // root/etc/../data/etc/hosts becomes root/data/etc/hosts.
        EXPECT_EQ(report.target, root / c.file);
        EXPECT_TRUE(report.followedLink);
        EXPECT_EQ(report.method, fsutil::FileWriteMethod::AtomicReplace);
    }
    // A plain file is replaced as before, and a loop of links is refused.
    fsutil::FileWriteReport report;
    // plain does not exist yet. The chain ends at once on the path as given, so followedLink stays
    // false.
    ASSERT_TRUE(fsutil::writeFileThroughLinks(root / "etc" / "plain", "text", root, &report));
    EXPECT_FALSE(report.followedLink);
    EXPECT_EQ(fsutil::readWholeFile(root / "etc" / "plain").value_or(""), "text");
    // Each link names the other, so the walk uses up its 40 hops and ends with ELOOP, whose text
    // is looked for below.
    fs::create_symlink("loop-b", root / "etc" / "loop-a");
    fs::create_symlink("loop-a", root / "etc" / "loop-b");
    std::string error;
    EXPECT_FALSE(fsutil::writeFileThroughLinks(root / "etc" / "loop-a", "x", root, nullptr, &error));
    EXPECT_NE(error.find("Too many levels of symbolic links"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_symlink(root / "etc" / "loop-a"));
}

TEST_F(AtomicFileTest, ADirectoryThatTakesNoTemporaryFileGetsTheFileRewrittenInPlace) {
    // etc/ is read-only; etc/hostname links to a writable place, etc/hosts is
    // a writable file bound into it (as a single-file mount), etc/motd is
    // read-only with the rest.
    const fs::path root = dir / "root";
    fs::create_directories(root / "etc");
    fs::create_directories(root / "data" / "etc");
    std::ofstream(root / "data" / "etc" / "hostname") << "gw\n";
    std::ofstream(root / "data" / "etc" / "hosts-source") << "127.0.1.1 gw with a long line\n";
    std::ofstream(root / "etc" / "hosts") << "placeholder";
    std::ofstream(root / "etc" / "motd") << "hello";
    fs::create_symlink("/data/etc/hostname", root / "etc" / "hostname");

    bool mounted = false;
    fsutil::FileWriteReport linked, bound;
    // motdWritten starts as true, so the false expected at the end has to come from the call
    // itself.
    bool linkedWritten = false, boundWritten = false, motdWritten = true;
    std::string linkedError, boundError, motdError;
    // The calls only store their outcomes in the locals above; the checks follow once the function
    // has returned. A text returned here means the namespace could not be used, and the test is
    // skipped.
    const std::string refused = inMountNamespace([&] {
        mounted = bindReadOnly(root / "etc") &&
                  bindOnto(root / "data" / "etc" / "hosts-source", root / "etc" / "hosts");
        if (!mounted) {
            // Borrowed to carry the reason of a failed mount to the assertion on mounted.
            linkedError = std::strerror(errno);
            return;
        }
        linkedWritten = fsutil::writeFileThroughLinks(root / "etc" / "hostname", "edge\n", root, &linked, &linkedError);
        boundWritten = fsutil::writeFileThroughLinks(root / "etc" / "hosts", "127.0.1.1 edge\n", root, &bound,
                                                     &boundError);
        motdWritten = fsutil::writeFileThroughLinks(root / "etc" / "motd", "changed", root, nullptr, &motdError);
    });
    if (!refused.empty()) {
        GTEST_SKIP() << refused;
    }
    ASSERT_TRUE(mounted) << linkedError;
    ASSERT_TRUE(linkedWritten) << linkedError;
    // The link leads out of the read-only etc into data/etc, which takes a temporary file, so no
    // fallback is needed.
    EXPECT_EQ(linked.method, fsutil::FileWriteMethod::AtomicReplace);
    EXPECT_EQ(fsutil::readWholeFile(root / "data" / "etc" / "hostname").value_or(""), "edge\n");
    EXPECT_TRUE(fs::is_symlink(root / "etc" / "hostname"));

    ASSERT_TRUE(boundWritten) << boundError;
    // Nothing can be created in etc, but the file bound onto hosts is writable. Its content is
    // checked through the bind's source, which shows that the mounted file itself was overwritten.
    EXPECT_EQ(bound.method, fsutil::FileWriteMethod::InPlace);
    EXPECT_FALSE(bound.followedLink);
    // Cut to the new length: nothing of the longer old text is left behind.
    EXPECT_EQ(fsutil::readWholeFile(root / "data" / "etc" / "hosts-source").value_or(""), "127.0.1.1 edge\n");

    EXPECT_FALSE(motdWritten);
    // Here the fallback fails as well, because motd lies on the read-only mount and cannot be
    // opened for writing.
    EXPECT_NE(motdError.find("Read-only file system"), std::string::npos) << motdError;
    EXPECT_EQ(fsutil::readWholeFile(root / "etc" / "motd").value_or(""), "hello");
}

TEST_F(AtomicFileTest, ReadOfMissingFileIsEmptyOptional) {
    EXPECT_FALSE(fsutil::readWholeFile(dir / "nothing").has_value());
}

// Every byte comes back, a NUL as any other, however the reads are cut; a
// read beyond the limit and a read that fails give nothing, with the reason.
TEST_F(AtomicFileTest, ReadsAreWholeWithNulBytesAndBoundedByTheLimit) {
    // 200 KiB is more than three of readToEnd's 64 KiB buffers, so at least four reads are joined.
    // The second NUL sits at index 65535, the last byte of a full first buffer.
    std::string text(200 * 1024, 'x');
    text[10] = '\0';
    text[64 * 1024 - 1] = '\0';
    ASSERT_TRUE(fsutil::writeFileAtomically(dir / "nul", text));
    EXPECT_EQ(fsutil::readWholeFile(dir / "nul"), text);
    const auto readWithLimit = [&](std::size_t limit, int& error) {
        // Each call opens the file anew, because reading moves the descriptor's offset and
        // readToEnd starts wherever that stands.
        const int fd = ::open((dir / "nul").c_str(), O_RDONLY | O_CLOEXEC);
        auto read = fsutil::readToEnd(fd, limit, &error);
        ::close(fd);
        return read;
    };
    int error = 0;
    // A limit equal to the size is enough; one byte less is refused with EFBIG.
    EXPECT_EQ(readWithLimit(text.size(), error), text);
    EXPECT_FALSE(readWithLimit(text.size() - 1, error).has_value());
    EXPECT_EQ(error, EFBIG);
    // A directory can be opened for reading but not read, so this reaches the failure of read
    // rather than that of open.
    const int directory = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(fsutil::readToEnd(directory, 1024, &error).has_value());
    EXPECT_EQ(error, EISDIR);
    ::close(directory);
    // The same through readWholeFile: the open succeeds and the read fails, which also gives
    // nothing.
    EXPECT_FALSE(fsutil::readWholeFile(dir).has_value());
}

}  // namespace

// What a writer killed between mkstemp and rename leaves is removed; nothing else is.
TEST_F(AtomicFileTest, StaleTemporaryFilesOfKilledWritersAreRemovedAndNothingElse) {
    // Makes a file with the same name pattern as replaceFile and leaves it there, as a writer that
    // died before the rename would. Returns the name mkstemp chose.
    const auto leftover = [&](const std::string& target) {
        std::string pattern = (dir / ("." + target + ".XXXXXX")).string();
        const int fd = ::mkstemp(pattern.data());
        EXPECT_GE(fd, 0);
        ::close(fd);
        return fs::path(pattern);
    };
    ASSERT_TRUE(fsutil::writeFileAtomically(dir / "config.json", "{}"));
    // Two leftovers share one target, and both have to go.
    const fs::path stale[] = {leftover("config.json"), leftover("config.json"), leftover("master1.json")};
    const fs::path otherTarget = leftover("notes.txt");
    // Each name breaks one rule of temporaryFileTarget: no dot before the last six characters,
    // characters there that are not alphanumeric, no leading dot, and 7 characters where at least
    // 9 are needed.
    const fs::path kept[] = {dir / ".config.json.new", dir / ".config.json.ab-cd!", dir / "config.json.Ab12Cd",
                             dir / ".Ab12Cd"};
    for (const auto& path : kept) {
        ASSERT_TRUE(fsutil::writeFileAtomically(path, "mine"));
    }
    fs::create_directory(dir / ".master2.json.Ab12Cd");  // a directory of that name is someone else's
    // The link points to a regular file, so its type is what has to save it: the name fits the
    // pattern and the filter accepts "master3.json".
    fs::create_symlink(dir / "config.json", dir / ".master3.json.Ab12Cd");

    // The length test keeps the subtraction from wrapping for short names, and also turns down a
    // bare ".json".
    auto removed = fsutil::removeStaleTemporaryFiles(
        dir, [](std::string_view target) { return target.size() > 5 && target.substr(target.size() - 5) == ".json"; });
    // Directory order is unspecified and mkstemp's names are random, so both lists are sorted
    // before they are compared.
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
    // Its name fits the pattern, but the filter refused "notes.txt". The unfiltered call below
    // then removes it, and only it.
    EXPECT_TRUE(fs::exists(otherTarget)) << "not one of the caller's files";
    EXPECT_TRUE(fs::is_directory(dir / ".master2.json.Ab12Cd"));
    EXPECT_TRUE(fs::is_symlink(dir / ".master3.json.Ab12Cd"));
    EXPECT_EQ(fsutil::readWholeFile(dir / "config.json"), "{}");

    // Without a filter every target counts.
    EXPECT_EQ(fsutil::removeStaleTemporaryFiles(dir), (std::vector<fs::path>{otherTarget}));
    // A directory that cannot be opened gives an empty list, not an exception.
    EXPECT_TRUE(fsutil::removeStaleTemporaryFiles(dir / "missing").empty());
}
