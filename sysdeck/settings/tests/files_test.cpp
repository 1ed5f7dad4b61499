/*
 * Checks the file functions of ServiceUtilities, which take absolute paths and apply them below a
 * temporary root, and the clean-up that both back-ends do when constructed. The tree comes first
 * in each test that uses one, since the services work on the root it provides. Writes are judged
 * by the content that remains, by the number of entries left in the directory and, for links and
 * bound files, by the log text that names the method used.
 */
#include "sysdeck/settings/ServiceUtilities.h"
#include "sysdeck/settings/SettingsServiceDebian.h"
#include "sysdeck/settings/SettingsServiceYocto.h"
#include "common/testing/MountNamespace.h"
#include "common/testing/LogCapture.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>

namespace veltra::qevo {
namespace {

using sysdecktest::TempTree;

// Dot files are counted too, so a leftover temporary file shows up. The directory is a real path
// and needs tree.path() around it.
std::size_t entriesIn(const std::string& directory) {
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++entries;
    return entries;
}

TEST(Files, ReadFileReadsBelowTheRootAndKeepsEveryByteOfAFileWithANul) {
    TempTree tree;
    ServiceUtilities u;
    tree.write("/etc/hostname", "gateway\n");
    EXPECT_EQ(u.readFile("/etc/hostname"), "gateway\n");
    std::string large(5000, 'x');
    // A copy that treats the content as a C string would end after 10 of the 5000 bytes.
    large[10] = '\0';
    tree.write("/etc/large", large);
    EXPECT_EQ(u.readFile("/etc/large"), large);
    // An absent file and a directory both read as "", so a caller cannot tell them from an empty
    // file by the result.
    EXPECT_EQ(u.readFile("/etc/missing"), "");
    tree.makeDirectory("/etc/adir");
    EXPECT_EQ(u.readFile("/etc/adir"), "");
}

TEST(Files, WriteFileReplacesTheWholeFile) {
    TempTree tree;
    ServiceUtilities u;
    // Longer than the new text, so that a write without truncation would leave a visible rest.
    tree.write("/etc/hosts", "a much longer old content\n");
    EXPECT_TRUE(u.writeFile("/etc/hosts", "new\n"));
    EXPECT_EQ(tree.read("/etc/hosts"), "new\n");
    // 3145735 bytes, not a multiple of any usual buffer size, so the last partial block counts as
    // well.
    const std::string big(3 * 1024 * 1024 + 7, 'b');
    EXPECT_TRUE(u.writeFile("/etc/big", big));
    EXPECT_EQ(tree.read("/etc/big"), big);
    EXPECT_FALSE(u.writeFile("/no/such/dir/file", "x"));
    EXPECT_FALSE(tree.exists("/no"));
    // Nothing of the write is left beside the file.
    EXPECT_EQ(entriesIn(tree.path("/etc")), 2u);
}

TEST(Files, AFailedWriteLeavesTheOldFile) {
    TempTree tree;
    ServiceUtilities u;
    tree.write("/etc/ntp.conf", "server old\n");
    // A file-size limit makes the write fail half-way (also for root).
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit returns an error instead of ending the test
    // process.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered, because a process without privilege could not raise the hard
    // limit again.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked later: the limit applies to the whole process, so it is
    // lifted before anything else is written.
    const bool written = u.writeFile("/etc/ntp.conf", std::string(100000, 'n'));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_FALSE(written);
    EXPECT_EQ(tree.read("/etc/ntp.conf"), "server old\n");
    EXPECT_EQ(entriesIn(tree.path("/etc")), 1u);
}

TEST(Files, PathsAndLinksWorkBelowTheRoot) {
    TempTree tree;
    ServiceUtilities u;
    std::error_code error;
    tree.write("/usr/share/zoneinfo/Europe/Berlin", "TZif");
    tree.makeDirectory("/data/etc/time");

    // The target is stored as given, without the temporary root in front, and readSymlink returns
    // that same text.
    u.createSymlink("/usr/share/zoneinfo/Europe/Berlin", "/data/etc/time/localtime", error);
    EXPECT_FALSE(error);
    EXPECT_TRUE(u.isSymlink("/data/etc/time/localtime", error));
    EXPECT_EQ(u.readSymlink("/data/etc/time/localtime", error), "/usr/share/zoneinfo/Europe/Berlin");
    EXPECT_FALSE(error);
    // Reading a regular file as a link gives an empty text and sets the error, so the error code
    // tells the two outcomes apart.
    EXPECT_EQ(u.readSymlink("/usr/share/zoneinfo/Europe/Berlin", error), "");
    EXPECT_TRUE(error);

    EXPECT_TRUE(u.exists("/usr/share/zoneinfo/Europe/Berlin", error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(u.exists("/usr/share/zoneinfo/Mars", error));
    EXPECT_FALSE(u.isSymlink("/usr/share/zoneinfo/Europe/Berlin", error));

    EXPECT_TRUE(u.remove("/data/etc/time/localtime", error));
    // The first call removed the link itself and not the zone file it led to; the second finds
    // nothing and returns false.
    EXPECT_FALSE(u.remove("/data/etc/time/localtime", error));
    EXPECT_TRUE(tree.exists("/usr/share/zoneinfo/Europe/Berlin"));

    EXPECT_TRUE(u.createDirectory("/data/update"));
    // A directory that already exists counts as success.
    EXPECT_TRUE(u.createDirectory("/data/update"));
    EXPECT_FALSE(u.createDirectory("/data/a/b"));  // no parents
    EXPECT_TRUE(std::filesystem::is_directory(tree.path("/data/update")));

    // The parts are joined with one slash and nothing is normalised, so a trailing slash yields a
    // double one.
    EXPECT_EQ(u.joinPath("/a/", "b"), "/a//b");
    EXPECT_EQ(u.joinPath("/tmp", "x"), "/tmp/x");
}

TEST(Files, ALinkedFileIsReadAndWrittenThroughItsLinkAndTheLogSaysHow) {
    TempTree tree;
    ServiceUtilities u;
    tree.write("/data/etc/hostname", "gw\n");
    tree.write("/data/etc/hosts", "127.0.1.1 gw with a long line\n");
    tree.makeDirectory("/etc");
    // Absolute, as on the gateway: taken below the root, never the machine's /data.
    std::filesystem::create_symlink("/data/etc/hostname", tree.path("/etc/hostname"));
    std::error_code error;
    EXPECT_TRUE(u.exists("/etc/hostname", error));
    EXPECT_EQ(u.readFile("/etc/hostname"), "gw\n");
    {
        veltra::testing::LogCapture log;
        ASSERT_TRUE(u.writeFile("/etc/hostname", "edge\n"));
        EXPECT_TRUE(log.contains("Wrote /etc/hostname through its link: " + tree.path("/data/etc/hostname") +
                                 " replaced atomically"));
    }
    // The rename has to happen beside the target; replacing /etc/hostname itself would turn the
    // link into a plain file and leave /data/etc/hostname with the old name.
    EXPECT_TRUE(std::filesystem::is_symlink(tree.path("/etc/hostname")));
    EXPECT_EQ(tree.read("/data/etc/hostname"), "edge\n");

    // etc/ read-only with a writable hosts file bound into it: rewritten in place.
    tree.write("/etc/hosts", "placeholder");
    // The placeholder gives the bind mount a file to cover.
    bool written = false;
    veltra::testing::LogCapture log;
    const std::string refused = veltra::testing::inMountNamespace([&] {
        // The read-only directory refuses a temporary file, while the file bound over the
        // placeholder stays writable. The write therefore goes straight into /data/etc/hosts,
        // where it is read back below.
        if (!veltra::testing::bindReadOnly(tree.path("/etc")) ||
            !veltra::testing::bindOnto(tree.path("/data/etc/hosts"), tree.path("/etc/hosts"))) {
            written = false;
            return;
        }
        written = u.writeFile("/etc/hosts", "127.0.1.1 edge\n");
    });
    // A text here is the reason why the namespace could not be used, so only this second half is
    // skipped.
    if (!refused.empty()) {
        GTEST_SKIP() << refused;
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(tree.read("/data/etc/hosts"), "127.0.1.1 edge\n");
    EXPECT_TRUE(log.contains("Wrote /etc/hosts: rewritten in place (its directory takes no temporary file)"));
}

// A write killed between its temporary file and the rename leaves the
// temporary file; a back-end removes those of its own files when it starts,
// beside the file a link leads to too, and nothing else.
TEST(Files, BackEndsRemoveWhatKilledWritesOfTheirFilesLeft) {
    TempTree tree;
    tree.write("/data/etc/hostname", "gw\n");
    tree.makeDirectory("/etc");
    std::filesystem::create_symlink("/data/etc/hostname", tree.path("/etc/hostname"));
    tree.makeDirectory("/data/etc/time");
    struct Case {
        std::string path;
        bool removed;
    };
    // A leftover is named with a dot, the file's name, another dot and six characters:
    // ".ntp.conf.BfOBPq" matches, but "short" has only five and "ntp.conf.BfOBPq" lacks the
    // leading dot. The file's name must also belong to a back-end, which here covers br0 and eth1
    // but not eth0.
    const std::vector<Case> cases = {
        {"/etc/.ntp.conf.BfOBPq", true},
        {"/etc/.hosts.a1B2c3", true},
        {"/etc/.timezone.Zz0000", true},
        {"/data/etc/.hostname.jZH3gW", true},  // beside the file /etc/hostname leads to
        {"/var/lib/ntpd/.disable-ntpd.q9Q9q9", true},
        {"/data/lib/systemd/network/.10-br0.network-shadow.Ab12Cd", true},
        {"/data/lib/systemd/network/.10-eth1.network.Ab12Cd", true},
        {"/etc/systemd/.timesyncd.conf.xY7xY7", true},
        {"/etc/.passwd.Ab12Cd", false},          // not a file of these back-ends
        {"/etc/.ntp.conf.short", false},         // not the temporary files' pattern
        {"/etc/ntp.conf.BfOBPq", false},
        {"/data/lib/systemd/network/.10-eth0.network.Ab12Cd", false},
    };
    for (const Case& c : cases) tree.write(c.path, "part");
    tree.makeDirectory("/etc/.ntp.conf.Dir000");  // a directory of that name is someone else's
    // The name fits the pattern, yet a link is kept just like the directory above.
    std::filesystem::create_symlink("/etc/passwd", tree.path("/etc/.ntp.conf.Link00"));
    // This link goes by its exact name, so it is removed although it is a link.
    std::filesystem::create_symlink("/usr/share/zoneinfo/UTC", tree.path("/data/etc/time/localtime.new"));

    { SettingsServiceYocto yocto; }
    { SettingsServiceDebian debian; }
    // Checked after both constructors have run, because the list mixes files of both back-ends.
    for (const Case& c : cases) {
        EXPECT_EQ(tree.exists(c.path), !c.removed) << c.path;
    }
    EXPECT_TRUE(tree.exists("/etc/.ntp.conf.Dir000"));
    EXPECT_TRUE(tree.exists("/etc/.ntp.conf.Link00"));
    EXPECT_FALSE(tree.exists("/data/etc/time/localtime.new"));
    EXPECT_EQ(tree.read("/data/etc/hostname"), "gw\n");
}

TEST(Files, RootDefaultsToTheRealPaths) {
    SystemRoot::set("/");
    EXPECT_EQ(SystemRoot::path("/etc/os-release"), "/etc/os-release");
    SystemRoot::set("/tmp/tree/");
    // The root's trailing slash is dropped, so no double slash arises.
    EXPECT_EQ(SystemRoot::path("/etc/os-release"), "/tmp/tree/etc/os-release");
    // A path that is not absolute is returned unchanged, even with a root set.
    EXPECT_EQ(SystemRoot::path("relative"), "relative");
    // The root is static state shared by the whole process; an empty string puts it back to "/"
    // for the tests that follow.
    SystemRoot::set("");
    EXPECT_EQ(SystemRoot::root(), "/");
}

}  // namespace
}  // namespace veltra::qevo
