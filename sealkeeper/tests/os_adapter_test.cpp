// RealOS: the commands it runs through sudo, and the plain file operations.

#include "sealkeeper/tests/CaTestSupport.h"

#include <set>
#include <sstream>

namespace sktest {
namespace {

class OsAdapter : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir = makeTempDir("os");
    FakeSudo sudo{dir};
    RealOS os;
};

TEST_F(OsAdapter, ChmodAndChownGoThroughSudoWithTheModeAsDecimalDigits) {
    EXPECT_FALSE(os.SetChmod(600, "/srv/a key"));
    EXPECT_FALSE(os.SetChmod(420, "/srv/b"));
    EXPECT_FALSE(os.SetChown("", "", "/srv/c"));
    EXPECT_FALSE(os.SetChown("www", "web", "/srv/d"));
    EXPECT_EQ(sudo.calls(), (std::vector<std::string>{"/usr/bin/chmod 600 /srv/a key", "/usr/bin/chmod 420 /srv/b",
                                                      "/usr/bin/chown : /srv/c", "/usr/bin/chown www:web /srv/d"}));

    writeFile(sudo.bin() / "sudo", "#!/bin/sh\necho 'not permitted'\nexit 1\n");
    const Error err = os.SetChmod(600, "/srv/e");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "exit status 1");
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
    for (const std::string program : {"sudo", "openssl"}) {
        EXPECT_TRUE(packages.count(program)) << program;
    }
}

TEST_F(OsAdapter, ExecuteKeepsEveryArgumentWholeWithoutAShell) {
    const auto marker = dir / "marker";
    const ExecResult result = os.Execute("/bin/echo", {"$(touch " + marker.string() + ")", "a  b", ""});
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.output, "$(touch " + marker.string() + ") a  b \n");
    EXPECT_FALSE(fs::exists(marker));
    const ExecResult failing = os.Execute("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(failing.error);
    EXPECT_EQ(*failing.error, "exit status 3");
    EXPECT_NE(failing.output.find("out"), std::string::npos);
    EXPECT_NE(failing.output.find("err"), std::string::npos);
    EXPECT_TRUE(os.Execute("", {}).error);
    // A command ended by a signal says which, not the raw wait status.
    const ExecResult killed = os.Execute("/bin/sh", {"-c", "kill -KILL $$"});
    ASSERT_TRUE(killed.error);
    EXPECT_EQ(*killed.error, "signal: Killed");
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
