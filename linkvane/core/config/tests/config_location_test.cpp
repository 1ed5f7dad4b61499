#include "linkvane/core/config/ConfigLocation.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace veltra::qevo;

namespace {

// Sets or unsets HOME for one test and puts the old value back.
class ScopedHome {
public:
    explicit ScopedHome(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("HOME")) {
            // Copied into a string before apply runs, because setenv may invalidate the pointer
            // getenv gave.
            previous = old;
        }
        apply(value);
    }
    // An empty previous means HOME was not set, and apply then unsets it again.
    ~ScopedHome() { apply(previous); }

private:
    static void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("HOME", value->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    std::optional<std::string> previous;
};

// An application name that cannot have a directory under /var/lib.
std::string uniqueAppName() {
    // Tries again while the name is taken: a usable directory under /var/lib would win over the
    // HOME fallback the tests want to see.
    const std::string name = "lvtest-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
    return fs::exists(fs::path("/var/lib") / name) ? uniqueAppName() : name;
}

TEST(AppName, IsTheLastComponentOfTheInvocationPath) {
    const struct {
        const char* invocation;
        const char* name;
    } cases[] = {
        {"/usr/bin/linkvane", "linkvane"},
        {"linkvane", "linkvane"},
        {"./build/bin/linkvane", "linkvane"},
        {"/usr/bin/", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        setInvocationName(c.invocation);
        EXPECT_EQ(getAppName(), c.name) << c.invocation;
    }
}

TEST(UsableDirectory, AcceptsOnlyExistingDirectories) {
    veltra::testing::TempDir dir;
    std::ofstream(dir / "file") << "x";
    EXPECT_TRUE(isUsableDirectory(dir.path()));
    EXPECT_FALSE(isUsableDirectory(dir / "file"));
    EXPECT_FALSE(isUsableDirectory(dir / "missing"));
    EXPECT_FALSE(isUsableDirectory(dir / "file" / "below"));
}

TEST(ConfigLocation, FallsBackToTheHomeConfigDirectoryAndCreatesIt) {
    veltra::testing::TempDir home;
    ScopedHome scopedHome(home.path().string());
    const std::string name = uniqueAppName();
    setInvocationName("/opt/bin/" + name);

    const fs::path location = getConfigLocation();
    EXPECT_EQ(location, home.path() / ".config" / name);
    EXPECT_TRUE(fs::is_directory(location));
}

TEST(ConfigLocation, FailuresThatEndStartUp) {
    veltra::testing::TempDir home;
    std::ofstream(home / "plain-file") << "x";
    setInvocationName("/usr/bin/");
    EXPECT_THROW(
        {
            try {
                getConfigLocation();
            } catch (const ConfigLocationError& error) {
                EXPECT_STREQ(error.what(), "Could not determine app-name");
                throw;
            }
        },
        ConfigLocationError);

    setInvocationName(uniqueAppName());
    {
        ScopedHome noHome(std::nullopt);
        try {
            getConfigLocation();
            ADD_FAILURE() << "no HOME must fail";
        } catch (const ConfigLocationError& error) {
            EXPECT_STREQ(error.what(), "Could not determine HOME directory");
        }
    }
    {
        // The directory cannot be created below a regular file.
        ScopedHome fileHome((home / "plain-file").string());
        EXPECT_THROW(getConfigLocation(), fs::filesystem_error);
    }
}

TEST(ConfigLocation, OverrideWinsAndIsCreated) {
    veltra::testing::TempDir dir;
    overrideConfigLocation(dir / "nested" / "config");
    EXPECT_EQ(getConfigLocation(), dir / "nested" / "config");
    EXPECT_TRUE(fs::is_directory(dir / "nested" / "config"));
    overrideConfigLocation(std::nullopt);
}

}  // namespace
