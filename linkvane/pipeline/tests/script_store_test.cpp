// The devices' script files on their own: the pair written whole, links in
// their places never followed, aliases that would leave the directory refused,
// and a change handed on while its files are still locked.
#include "linkvane/pipeline/ScriptStore.h"
#include "linkvane/pipeline/tests/PipelineTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace veltra::qevo;
using veltra::qevo::testing::TempDir;

namespace {

namespace fs = std::filesystem;

const std::string kAlias = "master1port1";

std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ScriptStore, PairIsWrittenReadListedAndRemovedWhole) {
    TempDir dir;
    ScriptStore store(dir.path());
    int handedOn = 0;
    EXPECT_EQ(store.write(kAlias, "app", "-- one", [&] { ++handedOn; }), "");
    EXPECT_EQ(store.write("master2port4", "other", "-- two"), "");
    EXPECT_EQ(handedOn, 1);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"master1port1.lua", "master1port1_script_info.json",
                                                             "master2port4.lua", "master2port4_script_info.json"}));
    EXPECT_EQ(store.content(kAlias), "-- one");
    const auto info = store.info(kAlias);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->appName, "app");
    EXPECT_EQ(info->scriptSize, 6u);
    EXPECT_EQ(info->scriptPath, dir.file("master1port1.lua"));
    EXPECT_EQ(store.aliases(), (std::vector<std::string>{"master1port1", "master2port4"}));

    EXPECT_TRUE(store.remove(kAlias, [&] { ++handedOn; }));
    EXPECT_EQ(handedOn, 2);
    EXPECT_FALSE(store.remove(kAlias, [&] { ++handedOn; })) << "nothing left to remove";
    EXPECT_EQ(handedOn, 2);
    EXPECT_EQ(store.content(kAlias), "");
    EXPECT_FALSE(store.info(kAlias));
    EXPECT_EQ(store.aliases(), std::vector<std::string>{"master2port4"});
}

// A script without its metadata is listed (the REST list shows it as empty)
// but has no info; only regular ".lua" files count as scripts.
TEST(ScriptStore, ListingCountsRegularScriptFilesOnly) {
    TempDir dir;
    dir.write("master1port2.lua", "-- without metadata");
    dir.write("master1port3_script_info.json", "{\"appName\": \"orphan\"}");
    dir.write("notes.txt", "");
    dir.write(".master1port4.lua.commit", "master1port4");
    fs::create_directory(dir.file("master1port5.lua"));
    ScriptStore store(dir.path());
    EXPECT_EQ(store.aliases(), std::vector<std::string>{"master1port2"});
    EXPECT_FALSE(store.info("master1port2"));
    EXPECT_FALSE(store.info("master1port3"));

    ScriptStore missing(dir.file("absent"));
    EXPECT_THROW(missing.aliases(), fs::filesystem_error);
    std::error_code error;
    EXPECT_TRUE(missing.aliases(error).empty());
    EXPECT_TRUE(error);
}

TEST(ScriptStore, AliasesThatWouldLeaveTheDirectoryTouchNothing) {
    TempDir dir;
    const auto scripts = dir.file("scripts");
    fs::create_directory(scripts);
    dir.write("victim.lua", "-- outside");
    dir.write("victim_script_info.json", "{\"appName\": \"outside\"}");
    ScriptStore store(scripts);
    const std::vector<std::string> outside{"", ".", "..", "../victim", "a/b", std::string("victim\0x", 8)};
    for (const auto& alias : outside) {
        bool handedOn = false;
        EXPECT_NE(store.write(alias, "app", "-- new", [&] { handedOn = true; }), "") << alias;
        EXPECT_FALSE(store.remove(alias, [&] { handedOn = true; })) << alias;
        EXPECT_EQ(store.content(alias), "") << alias;
        EXPECT_FALSE(store.info(alias)) << alias;
        EXPECT_FALSE(handedOn) << alias;
    }
    EXPECT_TRUE(namesIn(scripts).empty());
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{"scripts", "victim.lua", "victim_script_info.json"}));
    EXPECT_EQ(dir.read("victim.lua"), "-- outside");
}

// A link planted where a script, its metadata or a pending file goes is
// replaced or removed as a link: what it points to stays as it was.
TEST(ScriptStore, LinksInPlaceOfTheFilesAreReplacedOrRemovedNeverFollowed) {
    TempDir dir;
    const auto scripts = dir.file("scripts");
    fs::create_directory(scripts);
    for (const auto* target : {"script-target", "info-target", "pending-target"}) {
        dir.write(target, "keep");
    }
    fs::create_symlink(dir.file("script-target"), scripts + "/master1port1.lua");
    fs::create_symlink(dir.file("info-target"), scripts + "/master1port1_script_info.json");
    fs::create_symlink(dir.file("pending-target"), scripts + "/.master1port1.lua.new");
    ScriptStore store(scripts);
    ASSERT_EQ(store.write(kAlias, "app", "-- new"), "");
    for (const auto* target : {"script-target", "info-target", "pending-target"}) {
        EXPECT_EQ(dir.read(target), "keep") << target;
    }
    EXPECT_FALSE(fs::is_symlink(scripts + "/master1port1.lua"));
    EXPECT_FALSE(fs::is_symlink(scripts + "/master1port1_script_info.json"));
    EXPECT_EQ(store.content(kAlias), "-- new");
    EXPECT_EQ(namesIn(scripts), (std::vector<std::string>{"master1port1.lua", "master1port1_script_info.json"}));

    fs::remove(scripts + "/master1port1.lua");
    fs::create_symlink(dir.file("script-target"), scripts + "/master1port1.lua");
    ASSERT_TRUE(store.remove(kAlias));
    EXPECT_TRUE(namesIn(scripts).empty());
    EXPECT_EQ(dir.read("script-target"), "keep");
}

// Whoever installs a change is told once the change is on disk and while its
// files are still locked, so that it learns of one device's changes in the
// order they reached the disk.
TEST(ScriptStore, ChangesAreHandedOnWhileTheirFilesAreStillLocked) {
    TempDir dir;
    ScriptStore store(dir.path());
    std::vector<std::string> seen;
    const auto look = [&](const char* step) {
        seen.push_back(std::string(step) + " " + dir.read(kAlias + ".lua") + ", locks " +
                       std::to_string(store.aliasLockEntries()));
    };
    ASSERT_EQ(store.write(kAlias, "app", "-- one", [&] { look("stored"); }), "");
    ASSERT_TRUE(store.remove(kAlias, [&] { look("removed"); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"stored -- one, locks 1", "removed <missing>, locks 1"}));
    EXPECT_EQ(store.aliasLockEntries(), 0u);
}

}  // namespace
