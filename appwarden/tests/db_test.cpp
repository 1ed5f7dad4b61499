/*
 * Exercises the JSON file store against real files in a temporary tree, from first creation
 * through restarts, odd keys, links, damage and failed writes. Most tests go through DbFixture,
 * whose open() builds a store on the configured directory while read(), write() and mode() look at
 * or change the file behind the store's back. A test can therefore compare what the store returns
 * with what is on disk. The last two tests put load on it: threads sharing one store, then a
 * separate writer process killed again and again on one directory.
 */
#include "appwarden/JsonFileDb.h"
#include "common/testing/TempDir.h"
#include "services/skeleton/Log.h"

#include "common/testing/SpawnedProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs during static initialisation, before any test opens a store, because the log checks below
// look for plain text such as "| INFO  | ".
const bool coloursOff = [] { return ::setenv("NO_COLOR", "1", 1) == 0; }();

// A file that is missing or cannot be examined counts as empty, so a caller can poll for one that
// has not been created yet.
bool fileEmpty(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec || size == 0;
}

class DbFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The last empty component gives the path a trailing slash. Nothing is created here, so a
        // test that opens a store straight away also covers making the directories.
        config_.Path = (root_ / "var" / "lib" / "appwarden" / "").string();
    }

    fs::path file() const { return fs::path(config_.Path) / "appwarden-db.json"; }
    std::string read() const {
        std::ifstream in(file());
        // A file that cannot be opened reads as an empty string, not as an error.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& text) const {
        fs::create_directories(file().parent_path());
        // The unnamed stream is destroyed at the end of the statement, so the text is flushed and
        // closed before a store opens the file.
        std::ofstream(file()) << text;
    }
    // Captures only what the constructor prints; output of later calls goes to stdout as usual.
    // The capture ends before returning because gtest allows just one at a time.
    std::unique_ptr<appwarden::JSONFileDb> open(std::string* log = nullptr) {
        ::testing::internal::CaptureStdout();
        auto db = std::make_unique<appwarden::JSONFileDb>(config_, "appwarden");
        std::string out = ::testing::internal::GetCapturedStdout();
        if (log) *log = out;
        return db;
    }
    static unsigned mode(const fs::path& path) {
        // Zeroed first, so a failed stat gives mode 0. stat follows links, so for a link this is
        // the mode of its target.
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_mode & 0777;
    }

    veltra::testing::TempDir tree_{"skeleton-db"};
    // Built from tree_, which must stay declared above it: members are initialised in order of
    // declaration.
    fs::path root_ = tree_.path();
    skeleton::DbConfig config_;
};

TEST_F(DbFixture, FreshStartCreatesAnEmptyOwnerOnlyStore) {
    std::string log;
    auto db = open(&log);
    EXPECT_NE(log.find("| INFO  | Creating default db: " + file().string()), std::string::npos) << log;
    EXPECT_EQ(read(), "{}\n");
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_FALSE(db->GetDockerEnabled());
    EXPECT_EQ(db->GetPassphrase(), "");
}

TEST_F(DbFixture, ValuesSurviveARestartInLowerCaseKeys) {
    {
        // The inner scope destroys this store before the file is read and opened again, so the
        // second store can know the values only from disk.
        auto db = open();
        // A setter returns an optional error, so false means that the write succeeded.
        EXPECT_FALSE(db->SetPassphrase("twelve chars"));
        EXPECT_FALSE(db->SetDockerEnabled(true));
    }
    EXPECT_EQ(read(), "{\n  \"dockerenabled\": true,\n  \"passphrase\": \"twelve chars\"\n}\n");
    EXPECT_EQ(mode(file()), 0600u);
    std::string log;
    auto db = open(&log);
    EXPECT_NE(log.find("| INFO  | Using db file: " + file().string()), std::string::npos) << log;
    EXPECT_TRUE(db->GetDockerEnabled());
    EXPECT_EQ(db->GetPassphrase(), "twelve chars");
}

// Keys written by hand in any case are read, and keys the store does not
// know are kept when it writes.
TEST_F(DbFixture, KeysInAnyCaseAreReadAndOthersKept) {
    write(R"({"dockerEnabled": true, "PassPhrase": "hand", "Extra": {"Kept": 1}})");
    ::chmod(file().c_str(), 0644);
    auto db = open();
    EXPECT_TRUE(db->GetDockerEnabled());
    EXPECT_EQ(db->GetPassphrase(), "hand");
    // One setter writes the whole store back, so the passphrase and the unknown key must come
    // through a change of the other value.
    EXPECT_FALSE(db->SetDockerEnabled(false));
    auto content = nlohmann::json::parse(read());
    // Nested keys are lowered as well: "Kept" comes back as "kept". Comparing parsed values leaves
    // key order and spacing out of it.
    EXPECT_EQ(content, nlohmann::json::parse(R"({"dockerenabled":false,"passphrase":"hand","extra":{"kept":1}})"));
    // A secret store is owner-only again once written.
    EXPECT_EQ(mode(file()), 0600u);
}

// A link at the store's name (the directory may be writable by others) makes
// no write or change of mode through it: the link itself is replaced.
TEST_F(DbFixture, ALinkAtTheStoresNameIsReplacedNeverFollowed) {
    fs::create_directories(file().parent_path());
    const fs::path elsewhere = root_ / "someone-elses.json";
    std::ofstream(elsewhere) << "{}";
    ::chmod(elsewhere.c_str(), 0644);
    fs::create_symlink(elsewhere, file());
    auto db = open();
    EXPECT_FALSE(db->SetPassphrase("secret"));
    EXPECT_EQ(mode(elsewhere), 0644u);
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
    // is_symlink looks at the name itself. Without this check the mode test below could be reading
    // a link's target.
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(nlohmann::json::parse(read())["passphrase"], "secret");
}

TEST_F(DbFixture, DamagedFileIsReportedAndReplacedAtTheNextWrite) {
    write("{\"passphrase\": \"cut off");
    std::string log;
    auto db = open(&log);
    EXPECT_NE(log.find("| ERROR | Database file: " + file().string() + " corrupted"), std::string::npos) << log;
    EXPECT_EQ(db->GetPassphrase(), "");
    // Opening only reports the damage. The broken text stays on disk until the first setter
    // replaces it.
    EXPECT_EQ(read(), "{\"passphrase\": \"cut off");
    EXPECT_FALSE(db->SetPassphrase("fresh"));
    // Both known keys are written though only the passphrase was set, the other with its default
    // of false.
    EXPECT_EQ(nlohmann::json::parse(read()), nlohmann::json::parse(R"({"dockerenabled":false,"passphrase":"fresh"})"));
}

TEST_F(DbFixture, FailedWriteKeepsTheFileAndReportsTheError) {
    auto db = open();
    ASSERT_FALSE(db->SetPassphrase("old"));
    // A directory in the file's place makes every replacement fail.
    fs::remove(file());
    // The entry inside makes the directory non-empty, so neither a rename over it nor a plain
    // remove can clear the way.
    fs::create_directories(file() / "blocker");
    auto error = db->SetPassphrase("new");
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    // The new value stays in memory although the write failed, so after an error the store and the
    // disk can differ.
    EXPECT_EQ(db->GetPassphrase(), "new");
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(DbFixture, UncreatableDirectoryIsAPanic) {
    fs::create_directories(root_);
    std::ofstream(root_ / "var") << "a file, not a directory";
    ::testing::internal::CaptureStdout();
    // Built directly and not through open(), because the exception would leave open() before it
    // ends its capture.
    EXPECT_THROW(appwarden::JSONFileDb(config_, "appwarden"), skeleton::log::PanicError);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("| PANIC | Can not create db dir error="), std::string::npos) << log;
}

// The key opens existing cards: it must never change between builds.
TEST(PassphraseHash, FixedSaltedSha256) {
    const std::string empty = appwarden::passphraseHash("");
    EXPECT_EQ(empty.size(), 64u);
    EXPECT_EQ(empty.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(appwarden::passphraseHash("twelve chars"), appwarden::passphraseHash("twelve chars"));
    EXPECT_NE(appwarden::passphraseHash("twelve chars"), appwarden::passphraseHash("twelve charz"));
    EXPECT_NE(appwarden::passphraseHash("twelve chars"), empty);
    // The checks above would still pass with another salt or digest. These two fixed results are
    // what catch a changed derivation.
    EXPECT_EQ(appwarden::passphraseHash("twelve chars"), "0b5d87e1d3354487c62fa842b4e1e9ba07e45a0f6324b7d93650a354c90eafb0");
    EXPECT_EQ(empty, "e6dff9ec0e044d409f439591bc6f83ab3c4a348a6c1d984f3dda9558ed872eec");
}

TEST_F(DbFixture, ReadersAndWritersRunSideBySide) {
    auto db = open();
    std::vector<std::thread> threads;
    std::atomic<bool> torn{false};
    for (int t = 0; t < 2; ++t) {
        // t is taken by value because the loop variable changes while the thread runs; db and torn
        // outlive the threads and are shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                EXPECT_FALSE(db->SetPassphrase(std::string(10, static_cast<char>('a' + t))));
                EXPECT_FALSE(db->SetDockerEnabled(i % 2 == 0));
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::string p = db->GetPassphrase();
                // Legal values are empty (before the first write), ten times 'a' or ten times 'b'.
                // A mix such as "aaaaabbbbb" means that a read saw half a write.
                if (!p.empty() && p != std::string(10, 'a') && p != std::string(10, 'b')) torn = true;
                db->GetDockerEnabled();
                db->GetPassphraseHash();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(torn.load());
    auto content = nlohmann::json::parse(read());
    // Which writer comes last is not fixed, so only the length is checked.
    EXPECT_EQ(content["passphrase"].get<std::string>().size(), 10u);
}

// A writer killed at any moment leaves a store that parses, holding either the
// old or the new content, and no temporary file piles up.
TEST_F(DbFixture, KillDuringWritesAlwaysLeavesAParseableStore) {
    const std::string writer = std::string(LV_BINARY_DIR) + "/tests/appwarden_db_writer";
    std::mt19937 random(std::random_device{}());
    int sawWrites = 0;
    fs::create_directories(root_);
    for (int round = 0; round < 200; ++round) {
        proctest::SpawnedProcess process;
        const fs::path log = root_ / "writer.log";
        ASSERT_TRUE(process.start(writer, {config_.Path}, {}, log.string()));
        // From the moment it writes (program start-up takes long under the sanitizers).
        for (int i = 0; i < 2000 && fileEmpty(log); ++i) std::this_thread::sleep_for(1ms);
        // The random delay of 0 to 20 ms moves the kill to a different point of the write cycle in
        // each round.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
        process.kill();
        std::string text = read();
        // With exceptions off, text that does not parse gives a discarded value, which is not an
        // object and fails the next check.
        auto content = nlohmann::json::parse(text, nullptr, false);
        ASSERT_TRUE(content.is_object()) << "round " << round << ": " << text.substr(0, 80);
        if (content.contains("passphrase")) ++sawWrites;
        int temporaries = 0;
        for (const auto& entry : fs::directory_iterator(file().parent_path())) {
            if (entry.path().filename().string().rfind(".appwarden-db.json.", 0) == 0) ++temporaries;
        }
        // All rounds share one directory. A temporary left by round 5 and still there after round
        // 6 left its own would count 2, so leftovers must not add up.
        EXPECT_LE(temporaries, 1) << "round " << round;
    }
    // Guards against an empty pass in which every writer was killed before it had stored anything.
    EXPECT_GT(sawWrites, 0);
}

}  // namespace
