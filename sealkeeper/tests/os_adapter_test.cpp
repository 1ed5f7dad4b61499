// RealOS: the commands it runs, the plain file operations, and how modes and owners are read.

#include "sealkeeper/tests/CaTestSupport.h"

#include "sealkeeper/HeldDirectory.h"

#include <optional>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sstream>

namespace sktest {
namespace {

class OsAdapter : public ::testing::Test {
protected:
    TempDir dir{"sealkeeper-os"};
    RealOS os;
};

TEST(FileModes, DecimalDigitsAreReadAsOctalOnesAsChmodReadsThem) {
    const struct {
        unsigned digits;
        std::optional<mode_t> mode;
    } cases[] = {{600, 0600}, {420, 0420}, {644, 0644}, {0, 0}, {777, 0777}, {7, 07},
                 {999, std::nullopt}, {680, std::nullopt}, {1777, std::nullopt}, {4755, std::nullopt}};
    for (const auto& c : cases) {
        mode_t mode = 0;
        const Error err = modeFromDigits(c.digits, mode);
        EXPECT_EQ(!err, c.mode.has_value()) << c.digits;
        if (c.mode) {
            EXPECT_EQ(mode, *c.mode) << c.digits;
        }
    }
}

TEST(FileOwners, NamesAreTakenAsChownTakesUserColonGroup) {
    const passwd* root = ::getpwnam("root");
    ASSERT_NE(root, nullptr);
    const struct {
        std::string user;
        std::string group;
        bool found;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"", "", true, static_cast<uid_t>(-1), static_cast<gid_t>(-1)},
        {"root", "", true, root->pw_uid, root->pw_gid},  // "root:" takes the user's own group
        {"", "root", true, static_cast<uid_t>(-1), 0},
        {"root", "root", true, 0, 0},
        {"no-such-user-here", "", false, 0, 0},
        {"", "no-such-group-here", false, 0, 0},
    };
    for (const auto& c : cases) {
        FileOwner owner;
        const Error err = ownerFromNames(c.user, c.group, owner);
        EXPECT_EQ(!err, c.found) << c.user << ":" << c.group;
        if (c.found) {
            EXPECT_EQ(owner.user, c.uid) << c.user << ":" << c.group;
            EXPECT_EQ(owner.group, c.gid) << c.user << ":" << c.group;
        }
    }
}

TEST_F(OsAdapter, ReadFileTakesARegularFileOfAtMostOneMebibyteAndNothingElseWithoutBlocking) {
    writeFile(dir / "exact", std::string(kFileReadLimit, 'x'));
    writeFile(dir / "large", std::string(kFileReadLimit + 1, 'x'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mknod((dir / "zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "exact", dir / "link");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "sock").c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const struct {
        const char* name;
        std::optional<std::string> refusal;
    } cases[] = {
        {"exact", std::nullopt},
        {"link", std::nullopt},  // a path given by the operator may lead through links
        {"large", "holds more than 1048576 bytes"},
        {"fifo", "is a FIFO, not a regular file"},
        {"zero", "is a character device, not a regular file"},
        {"sub", "is a directory, not a regular file"},
        {"sock", "No such device or address"},
        {"missing", "No such file or directory"},
    };
    for (const auto& c : cases) {
        std::string content = "untouched";
        const Error err = os.ReadFile((dir / c.name).string(), content);
        if (!c.refusal) {
            EXPECT_FALSE(err) << c.name << ": " << *err;
            EXPECT_EQ(content.size(), kFileReadLimit) << c.name;
            continue;
        }
        ASSERT_TRUE(err) << c.name;
        EXPECT_NE(err->find(*c.refusal), std::string::npos) << c.name << ": " << *err;
        EXPECT_EQ(content, "untouched") << c.name;
    }
    ::close(listener);
}

TEST(OsAdapterNeeds, ProgramsRunAtRunTimeAreInstalledByInstallDeps) {
    // The packages are the words of the list between "packages=(" and ")", comments left out.
    std::istringstream script(readFile(fs::path(LV_SOURCE_DIR) / "scripts/install-deps"));
    std::set<std::string> packages;
    bool inList = false;
    for (std::string line; std::getline(script, line);) {
        if (line.rfind("packages=(", 0) == 0) {
            inList = true;
            continue;
        }
        if (inList && line == ")") break;
        std::istringstream words(line.substr(0, line.find('#')));
        for (std::string word; inList && words >> word;) packages.insert(word);
    }
    for (const std::string program : {"openssl"}) {
        EXPECT_TRUE(packages.count(program)) << program;
    }
}

TEST_F(OsAdapter, ExecuteKeepsEveryArgumentWholeWithoutAShell) {
    const auto marker = dir / "marker";
    const proc::Result result = os.Execute("/bin/echo", {"$(touch " + marker.string() + ")", "a  b", ""});
    EXPECT_FALSE(proc::failure(result));
    EXPECT_EQ(result.output, "$(touch " + marker.string() + ") a  b \n");
    EXPECT_FALSE(fs::exists(marker));
    const proc::Result failing = os.Execute("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(proc::failure(failing), "exit status 3");
    EXPECT_NE(failing.output.find("out"), std::string::npos);
    EXPECT_NE(failing.output.find("err"), std::string::npos);
    EXPECT_TRUE(proc::failure(os.Execute("", {})));
    // A command ended by a signal says which, not the raw wait status.
    EXPECT_EQ(proc::failure(os.Execute("/bin/sh", {"-c", "kill -KILL $$"})), "signal: Killed");
}

// Pipe feeds the input and keeps the output apart from the errors; an output
// beyond the file read limit fails the run instead of filling the memory.
TEST_F(OsAdapter, PipeKeepsTheStreamsApartAndRefusesAnOutputBeyondTheLimit) {
    const proc::Result piped = os.Pipe("/bin/sh", {"-c", "cat; echo err >&2"}, "key");
    EXPECT_FALSE(pipeFailure("/bin/sh", piped));
    EXPECT_EQ(piped.output, "key");
    EXPECT_EQ(piped.error, "err\n");
    const std::string limit = std::to_string(kFileReadLimit);
    const proc::Result full = os.Pipe("/bin/sh", {"-c", "head -c " + limit + " /dev/zero"}, "");
    EXPECT_FALSE(pipeFailure("/bin/sh", full));
    EXPECT_EQ(full.output.size(), kFileReadLimit);
    const proc::Result over = os.Pipe("/bin/sh", {"-c", "head -c 5000000 /dev/zero; echo err >&2"}, "");
    EXPECT_EQ(pipeFailure("/bin/sh", over), "/bin/sh: wrote more than " + limit + " bytes");
    EXPECT_LE(over.output.size(), kFileReadLimit + 1);
    EXPECT_EQ(over.error, "err\n");
    EXPECT_EQ(pipeFailure("/bin/sh", os.Pipe("/bin/sh", {"-c", "exit 2"}, "")), "exit status 2");
}

TEST_F(OsAdapter, FilesDirectoriesAndPaths) {
    EXPECT_FALSE(os.MkdirAll((dir / "a/b/c").string(), 0777));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    EXPECT_FALSE(os.MkdirAll((dir / "a/b/c").string(), 0777));
    writeFile(dir / "a/file", "x");
    EXPECT_TRUE(os.MkdirAll((dir / "a/file").string(), 0777));

    EXPECT_FALSE(os.WriteFile((dir / "a/z.key").string(), "secret", 0600));
    EXPECT_EQ(fs::status(dir / "a/z.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    writeFile(dir / "a/y.json", "{}");
    std::vector<std::string> names;
    EXPECT_FALSE(os.ReadDir((dir / "a").string(), names));
    EXPECT_EQ(names, (std::vector<std::string>{"b", "file", "y.json", "z.key"}));
    std::string content;
    EXPECT_FALSE(os.ReadFile((dir / "a/z.key").string(), content));
    EXPECT_EQ(content, "secret");

    EXPECT_TRUE(os.IsPathNotExisting((dir / "missing").string()));
    EXPECT_FALSE(os.IsPathNotExisting((dir / "a/file").string()));
    // Not "does not exist": a path below a file cannot be asked for.
    EXPECT_FALSE(os.IsPathNotExisting((dir / "a/file/below").string()));
    EXPECT_TRUE(os.Remove((dir / "a/b").string()));
    EXPECT_FALSE(os.Remove((dir / "a/b/c").string()));
    std::string host;
    EXPECT_FALSE(os.Hostname(host));
    EXPECT_FALSE(host.empty());
}

}  // namespace
}  // namespace sktest
