/*
 * Checks the IODD store against real files in a temporary directory: upload, lookup through the
 * cache, scan, removal and recovery after a killed process. The fixture gives each test its own
 * empty location, and a test reaches it either through the store or by writing files behind the
 * store's back. An IODD lives in a directory named vendor_device_revision as iodd.xml, and the
 * cache must agree with these files. The crash tests fork children that write until they are
 * killed, then open a new store on what is left. The last test takes the process-wide instance
 * instead of the fixture's store.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <spdlog/spdlog.h>

#include "common/fs/ReadFile.h"
#include "linkvane/core/config/ConfigLocation.h"
#include "linkvane/iodd/IoddStore.h"
#include "linkvane/iodd/tests/StoreTestSupport.h"

namespace {
namespace fs = std::filesystem;
using Iodd::IoddStore;
using ioddtest::ioddText;

// The members depend on each other in declaration order: the location is built from the temporary
// directory and the store from the location. Destruction runs backwards, so the store goes before
// its directory does.
class IoddStoreTest : public testing::Test {
protected:
    veltra::testing::TempDir temp;
    fs::path location = temp.path() / "iodds";
    IoddStore store{location};

    // Puts a file in place without the store knowing, so nothing is cached and no upload check
    // runs. The content may therefore be broken or belong to another device.
    void writeStored(const std::string& key, const std::string& text) {
        fs::create_directories(location / key);
        std::ofstream(location / key / "iodd.xml", std::ios::binary) << text;
    }
    // Counts matches by moving on one character after each, so overlapping ones count too: "aa"
    // occurs twice in "aaa".
    static std::size_t count(const std::string& haystack, const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(IoddStoreTest, AnUploadIsFiledByteForByteAndServedFromTheCache) {
    const std::string text = ioddText(310, 1234, "1.1", "first");
    EXPECT_EQ(store.uploadIodd(text), IoddStore::kUploadStored);
    EXPECT_EQ(fsutil::readWholeFile(location / "310_1234_1.1/iodd.xml"), text);

    // Lookups take the revision as a byte, 0x11 for 1.1 and 0x10 for 1.0, while files and uploads
    // use its text.
    auto cached = store.getIodd(310, 1234, 0x11);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->vendorName, "first");
    EXPECT_EQ(store.getIodd(310, 1234, 0x11), cached);  // the same shared object
    EXPECT_FALSE(store.getIodd(310, 1234, 0x10));        // 1.0 is another file, which is missing
    EXPECT_FALSE(store.getIodd(310, 1234, 0xFF));
    EXPECT_FALSE(store.getIodd(310, 1234, 0x00));

    // A second upload of the same identity replaces file and cache entry;
    // whoever still holds the first IODD keeps it.
    EXPECT_EQ(store.uploadIodd(ioddText(310, 1234, "1.1", "second")), IoddStore::kUploadStored);
    EXPECT_EQ(store.getIodd(310, 1234, 0x11)->vendorName, "second");
    EXPECT_EQ(cached->vendorName, "first");
    // The file is checked besides the cache, as the lookup above could be answered without reading
    // it.
    EXPECT_EQ(*store.readIoddFile(310, 1234, "1.1"), ioddText(310, 1234, "1.1", "second"));
}

TEST_F(IoddStoreTest, RefusedUploadsWriteNothing) {
    struct Case {
        std::string text;
        int result;
    };
    // A revision that is not supported has its own result; an id of zero, for vendor or device,
    // and malformed XML share the general failure.
    const Case cases[] = {
        {ioddText(310, 1234, "1.2"), IoddStore::kUploadUnsupportedRevision},
        {ioddText(310, 1234, "none"), IoddStore::kUploadUnsupportedRevision},
        {ioddText(310, 0, "1.1"), IoddStore::kUploadFailed},
        {ioddText(0, 1234, "1.1"), IoddStore::kUploadFailed},
        {"<IODevice><unclosed></IODevice>", IoddStore::kUploadFailed},
    };
    veltra::testing::LogCapture quiet;  // the parser's lines for the broken ones
    for (const Case& c : cases) {
        EXPECT_EQ(store.uploadIodd(c.text), c.result) << c.text;
    }
    // The location itself is still missing, so a refusal comes before any directory is made, and
    // constructing the store makes none either.
    EXPECT_FALSE(fs::exists(location));
    EXPECT_EQ(store.cachedCount(), 0u);
}

TEST_F(IoddStoreTest, AFailedWriteLeavesNeitherFileNorCacheEntry) {
    // The file name is taken by a directory: the rename into place fails.
    fs::create_directories(location / "310_1234_1.1/iodd.xml/blocker");
    veltra::testing::LogCapture log;
    // An IODD may enter the cache only once its file is in place. Otherwise lookups would serve a
    // device that is gone after a restart.
    EXPECT_EQ(store.uploadIodd(ioddText(310, 1234, "1.1")), IoddStore::kUploadFailed);
    EXPECT_TRUE(log.contains("Could not create file"));
    EXPECT_EQ(store.cachedCount(), 0u);
    EXPECT_FALSE(store.getIodd(310, 1234, 0x11));

    // The store below a plain file: its directory cannot be made.
    std::ofstream(temp.path() / "plain") << "x";
    // A second store is needed because the fixture's own location can be created.
    IoddStore blocked(temp.path() / "plain" / "iodds");
    EXPECT_EQ(blocked.uploadIodd(ioddText(310, 1234, "1.1")), IoddStore::kUploadFailed);
    EXPECT_TRUE(log.contains("Could not create internal directory"));
    EXPECT_EQ(blocked.cachedCount(), 0u);
}

// The limit works by emptying the whole cache when a load finds it full, not by dropping single
// entries. Callers hold shared pointers, so an IODD in use outlives its cache entry.
TEST_F(IoddStoreTest, TheCacheEmptiesAtTwentyWhileHeldIoddsStayValid) {
    for (unsigned device = 1; device <= 20; ++device) {
        ASSERT_EQ(store.uploadIodd(ioddText(310, device, "1.1")), IoddStore::kUploadStored);
    }
    EXPECT_EQ(store.cachedCount(), 20u);
    // Served from the cache, so the count stays at 20.
    auto held = store.getIodd(310, 7, 0x11);
    // Written directly, because an upload would put device 21 in the cache itself.
    writeStored("310_21_1.1", ioddText(310, 21, "1.1"));
    // The last argument turns caching off for this load.
    auto uncached = store.loadIodd(310, 21, "1.1", false);
    ASSERT_TRUE(uncached);
    EXPECT_EQ(store.cachedCount(), 0u);  // emptied by the load, which did not cache its own IODD
    EXPECT_EQ(held->deviceId, 7u);
    // This lookup loads the file again and caches it, so the count goes from 0 to 1.
    ASSERT_TRUE(store.getIodd(310, 21, 0x11));
    EXPECT_EQ(store.cachedCount(), 1u);
}

// A failed load is remembered, so repeated lookups neither parse the file again nor repeat the
// warning. The memory must end when the file is replaced, or a corrected IODD would stay hidden.
TEST_F(IoddStoreTest, ABrokenStoredIoddIsParsedAndReportedOnlyOnceUntilItChanges) {
    const std::pair<const char*, std::string> broken[] = {
        {"Could not parse xml", "<IODevice><ProfileBody></IODevice>"},
        {"vendorId/deviceId do not match", ioddText(310, 999, "1.1")},
        {"unacceptable IODD profile revision", ioddText(310, 1234, "1.0")},
    };
    // The cases are XML that does not parse, a file for device 999 in the directory of 1234, and a
    // 1.0 file in a 1.1 directory. They share one key, so each also shows that the failure before
    // it is forgotten.
    for (const auto& [warning, text] : broken) {
        writeStored("310_1234_1.1", text);
        veltra::testing::LogCapture log;
        for (int cycle = 0; cycle < 5; ++cycle) {
            EXPECT_FALSE(store.getIodd(310, 1234, 0x11)) << warning;
        }
        EXPECT_EQ(count(log.text(), warning), 1u) << log.text();
        // At most one, not exactly one: a well-formed file under the wrong name need not give a
        // parser error.
        EXPECT_LE(count(log.text(), "Error in line"), 1u) << log.text();
        // A fixed file is picked up at once.
        ASSERT_EQ(store.uploadIodd(ioddText(310, 1234, "1.1")), IoddStore::kUploadStored);
        EXPECT_TRUE(store.getIodd(310, 1234, 0x11));
        // Clears file and cache entry, so the next broken file is really read rather than hidden
        // by the good IODD.
        ASSERT_TRUE(store.removeIoddFile(310, 1234, "1.1"));
    }
}

TEST_F(IoddStoreTest, TheScanSkipsStrayEntriesAndListsEveryIoddDirectory) {
    writeStored("310_1234_1.1", ioddText(310, 1234, "1.1"));
    // Ids beyond IO-Link's widths (16 bits, 24 bits) would be listed cut short, as another device's IODD.
    writeStored("70000_5_1.0", "");
    // 16777216 is 2^24, one more than 24 bits can hold. Vendor 70000 above, cut to 16 bits, would
    // come out as 4464.
    writeStored("5_16777216_1.0", "");
    writeStored("-1_5_1.0", "");
    fs::create_directories(location / "no-underscores");
    fs::create_directories(location / "a_b_c");
    fs::create_directories(location / "1_2_3_4");
    std::ofstream(location / "readme.txt") << "notes";
    writeStored("311_77_1.0", ioddText(311, 77, "1.0"));

    veltra::testing::LogCapture log;
    std::vector<Iodd::StoredIodd> listed = store.scanStore();
    std::vector<std::string> keys;
    for (const auto& e : listed) keys.push_back(IoddStore::makeKey(e.vendorId, e.deviceId, e.revision));
    // The scan's order follows the directory and is not defined.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"310_1234_1.1", "311_77_1.0"}));
    EXPECT_TRUE(log.contains("Expected " + (location / "readme.txt").string() + " to be a directory!"));
    // Six directories are skipped: three with ids out of range and three whose names do not split
    // into two numbers and a revision. The plain file gets its own message, checked above.
    EXPECT_EQ(count(log.text(), "skipping"), 6u);
    EXPECT_TRUE(log.contains("skipping " + (location / "70000_5_1.0").string() + ": vendor id 70000"));

    // A location that does not exist is an empty store with a log line, not an error.
    IoddStore missing(temp.path() / "nowhere");
    EXPECT_TRUE(missing.scanStore().empty());
    EXPECT_TRUE(log.contains("Ioddstore location does not exist."));
}

TEST_F(IoddStoreTest, RemovalReadAndExistenceFollowTheFiles) {
    writeStored("310_1234_1.1", ioddText(310, 1234, "1.1"));
    writeStored("310_5_1.1", "");
    veltra::testing::LogCapture log;
    EXPECT_TRUE(store.ioddFileExists(310, 1234, "1.1"));
    // The read returns a pointer so that an empty file and a missing one, which gives null, can be
    // told apart.
    EXPECT_EQ(*store.readIoddFile(310, 5, "1.1"), "");  // empty, not missing
    EXPECT_EQ(store.readIoddFile(310, 6, "1.1"), nullptr);

    // The result tells whether the files were removed. A key that is not in the cache is only
    // logged and does not turn success into failure.
    EXPECT_TRUE(store.removeIoddFile(310, 1234, "1.1"));  // stored but never loaded
    EXPECT_TRUE(log.contains("removeIoddFile() could not remove key: 310_1234_1.1 from cache!"));
    EXPECT_FALSE(fs::exists(location / "310_1234_1.1"));
    EXPECT_FALSE(store.ioddFileExists(310, 1234, "1.1"));
    EXPECT_FALSE(store.removeIoddFile(310, 1234, "1.1"));
    EXPECT_TRUE(log.contains("iodd does not exist or an error occured"));

    ASSERT_EQ(store.uploadIodd(ioddText(310, 9, "1.0")), IoddStore::kUploadStored);
    EXPECT_TRUE(store.removeIoddFile(310, 9, "1.0"));
    EXPECT_TRUE(log.contains("removeIoddFile() key: 310_9_1.0 successfully removed from cache!"));
    // Null shows that both are gone: a leftover cache entry would still answer, and so would a
    // leftover file.
    EXPECT_FALSE(store.getIodd(310, 9, 0x10));
}

TEST_F(IoddStoreTest, IdsOutsideIoLinkWidthsAreRefusedAtUpload) {
    // Such a device id used to be filed under a name that the scan skipped
    // for ever; a vendor id was cut to 16 bits and filed under another vendor.
    auto withIdentity = [](const std::string& vendorId, const std::string& deviceId) {
        std::string text = ioddText(310, 1234, "1.1");
        // The lengths cover name, equals sign and quoted value: 9 + 5 = 14 for the vendor and 9 +
        // 6 = 15 for the device. They must change together with the ids passed to ioddText.
        text.replace(text.find("vendorId=\"310\""), 14, "vendorId=\"" + vendorId + "\"");
        text.replace(text.find("deviceId=\"1234\""), 15, "deviceId=\"" + deviceId + "\"");
        return text;
    };
    // 65536 and 16777216 are the first values past 16 and 24 bits. 4294967295 is the largest
    // 32-bit number, and 4294967296 would wrap to 0 in 32 bits. Negative ids must not turn into
    // large positive ones.
    const std::pair<std::string, std::string> refused[] = {
        {"310", "4294967295"}, {"310", "-5"}, {"310", "16777216"}, {"310", "4294967296"},
        {"65536", "1234"},     {"-5", "1234"},
    };
    {
        veltra::testing::LogCapture quiet;
        for (const auto& [vendorId, deviceId] : refused) {
            EXPECT_EQ(store.uploadIodd(withIdentity(vendorId, deviceId)), IoddStore::kUploadFailed)
                << vendorId << "/" << deviceId;
        }
    }
    EXPECT_FALSE(fs::exists(location));

    // The largest ids that fit must survive the whole way from upload to directory name and back
    // through the scan.
    ASSERT_EQ(store.uploadIodd(withIdentity("65535", "16777215")), IoddStore::kUploadStored);
    std::vector<Iodd::StoredIodd> listed = store.scanStore();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].vendorId, 65535);
    EXPECT_EQ(listed[0].deviceId, 16777215u);
}

TEST_F(IoddStoreTest, WhatACrashLeftIsNeitherListedNorKept) {
    writeStored("310_1_1.1", ioddText(310, 1, "1.1"));
    // A directory made before its file, or emptied by a removal, when the
    // process was killed; one holding only a temporary file; an upload and a
    // removal cut short under their temporary names.
    fs::create_directories(location / "310_2_1.1");
    fs::create_directories(location / "310_3_1.1");
    std::ofstream(location / "310_3_1.1/.iodd.xml.Ab12Cd") << "<IODevice";
    fs::create_directories(location / ".partial-upload-310_4_1.1.Xy34Zw");
    std::ofstream(location / ".partial-upload-310_4_1.1.Xy34Zw/iodd.xml") << ioddText(310, 4, "1.1");
    fs::create_directories(location / ".partial-removed-310_5_1.1.Qr56St");
    std::ofstream(location / ".partial-removed-310_5_1.1.Qr56St/iodd.xml") << ioddText(310, 5, "1.1");

    // The scan itself clears the leftovers: the fixture's store was constructed before they were
    // made.
    std::vector<Iodd::StoredIodd> listed = store.scanStore();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].deviceId, 1u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(location)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"310_1_1.1"});

    // The upload of one of them afterwards is whole, and no temporary name stays.
    ASSERT_EQ(store.uploadIodd(ioddText(310, 2, "1.1")), IoddStore::kUploadStored);
    EXPECT_EQ(store.scanStore().size(), 2u);
    // Removal must leave no directory behind, neither the IODD's own nor one under a temporary
    // name.
    EXPECT_TRUE(store.removeIoddFile(310, 1, "1.1"));
    left.clear();
    for (const auto& entry : fs::directory_iterator(location)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"310_2_1.1"});
}

TEST_F(IoddStoreTest, KilledUploadsNeverLeaveAListedIoddWithoutItsFile) {
    // A fixed seed repeats the same delays in every run, though where a kill falls still depends
    // on scheduling.
    std::mt19937 random(20261226);
    std::size_t stored = 0;
    for (unsigned round = 0; round < 50; ++round) {
        // The child tells when its first upload is stored, so the kill falls among the writes
        // however slowly the child gets going (a sanitizer build, a loaded machine).
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Uploads of new devices, each a new directory, and removals, until killed.
            ::close(started[0]);
            spdlog::set_level(spdlog::level::off);
            // The child works through its own store on the shared location, as a separate process
            // would.
            IoddStore writer(location);
            // Each round has its own range of devices, such as 10001 to 19999 in round 1, so an
            // upload always makes a new directory even though earlier rounds leave theirs.
            for (unsigned device = round * 10000 + 1; device < round * 10000 + 10000; ++device) {
                writer.uploadIodd(ioddText(310, device, "1.1"));
                // Every third upload also removes the device before it, for example 2 after 3, so
                // a kill can fall into a removal too.
                if (device % 3 == 0) writer.removeIoddFile(310, device - 1, "1.1");
                if (started[1] >= 0) {
                    (void)!::write(started[1], "s", 1);
                    ::close(started[1]);
                    // Marks the pipe as used, so the signal is sent once, after the first upload.
                    started[1] = -1;
                }
            }
            ::_exit(0);
        }
        ::close(started[1]);
        // The parent has closed its copy of the write end; while that was open, the read below
        // would wait for ever if the child died before writing.
        char mark = 0;
        (void)!::read(started[0], &mark, 1);  // the byte, or the end if the child died first
        ::close(started[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        ::kill(child, SIGKILL);
        int status = 0;
        // The child must be gone before the location is read, or it could still change the files
        // during the checks.
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        // A new store has an empty cache, so its answers come from the files, as after a restart.
        IoddStore reader(location);
        // A listed IODD must both have its file and load from it: a file cut short would pass the
        // read but not the load.
        for (const Iodd::StoredIodd& entry : reader.scanStore()) {
            auto text = reader.readIoddFile(entry.vendorId, entry.deviceId, entry.revision);
            ASSERT_TRUE(text) << "round " << round << ": " << entry.deviceId << " listed without its file";
            EXPECT_TRUE(reader.loadIodd(entry.vendorId, entry.deviceId, entry.revision, false))
                << "round " << round << ": " << entry.deviceId;
        }
        // Directories add up over the rounds, so the last value is the total left at the end.
        stored = reader.scanStore().size();
    }
    // If nothing had been stored, the checks in the loop would have had nothing to look at.
    EXPECT_GT(stored, 0u);
    // The scans cleared whatever the kills left: only whole IODD directories remain.
    for (const auto& entry : fs::directory_iterator(location)) {
        EXPECT_TRUE(fs::exists(entry.path() / "iodd.xml")) << entry.path();
    }
}

TEST_F(IoddStoreTest, TemporaryFilesOfKilledReplacementsBesideStoredIoddsAreRemovedAtStart) {
    writeStored("310_7_1.1", ioddText(310, 7, "1.1"));
    // Planted by hand, so there is something to clear even if no kill below falls between writing
    // a temporary file and renaming it.
    std::ofstream(location / "310_7_1.1/.iodd.xml.Zz99Yy") << "<IODevice";  // one surely left
    // A file with any other name must stay: the cleaning goes by the temporary name, not by
    // everything that is not iodd.xml.
    std::ofstream(location / "310_7_1.1/notes.txt") << "kept";
    std::mt19937 random(20261227);
    for (unsigned round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Replaces the stored file again and again until killed.
            spdlog::set_level(spdlog::level::off);
            IoddStore writer(location);
            // The changing number gives each replacement different content under the same
            // identity.
            for (unsigned n = 0; n < 100000; ++n) writer.uploadIodd(ioddText(310, 7, "1.1", std::to_string(n)));
            ::_exit(0);
        }
        // No start signal is needed here: the stored file exists already, so a kill before the
        // first write leaves a valid state too.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    // Constructing the store does the cleaning here; no scan is called before the directory is
    // read.
    IoddStore restarted(location);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(location / "310_7_1.1")) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"iodd.xml", "notes.txt"}));
    // Replacement goes through a rename, so the file is one complete version, whichever upload was
    // the last to finish.
    EXPECT_TRUE(restarted.loadIodd(310, 7, "1.1", false));
}

// The revision becomes part of a directory name, so each method that takes one as text has to
// check it before building a path.
TEST_F(IoddStoreTest, RevisionsThatWouldLeaveTheStoreAreRefusedBeforeAnyFileAccess) {
    // A file and a directory outside the store that a crafted revision would reach.
    fs::create_directories(location);
    fs::create_directories(temp.path() / "victim");
    std::ofstream(temp.path() / "victim/iodd.xml") << ioddText(310, 1234, "1.1");
    // With this directory present, the first revision resolves: iodds/310_1234_/../../victim
    // climbs two levels and ends at victim beside the store.
    fs::create_directories(location / "310_1234_");
    // The explicit length keeps the zero byte inside the string; without it the text would end
    // after the first character.
    const std::vector<std::string> crafted = {"/../../victim", "../victim", "", "1.1/..", std::string("1\0.1", 4),
                                              "a very long revision text"};
    for (const std::string& revision : crafted) {
        EXPECT_FALSE(store.loadIodd(310, 1234, revision, true)) << revision;
        EXPECT_FALSE(store.ioddFileExists(310, 1234, revision)) << revision;
        EXPECT_EQ(store.readIoddFile(310, 1234, revision), nullptr) << revision;
        EXPECT_FALSE(store.removeIoddFile(310, 1234, revision)) << revision;
    }
    // The removal is the call that could do damage, so the file outside must still be there.
    EXPECT_TRUE(fs::exists(temp.path() / "victim/iodd.xml"));
    // The check is about characters and length, not about known profile revisions: letters,
    // digits, dots, dashes and underscores pass.
    EXPECT_TRUE(IoddStore::isValidRevision("1.1"));
    EXPECT_TRUE(IoddStore::isValidRevision("v2-beta_1"));
}

}  // namespace

namespace {
TEST(IoddStoreInstance, LivesInIoddsBelowTheConfigurationLocation) {
    veltra::testing::TempDir temp;
    // Set before the instance is first asked for here, so that its location is taken from the
    // temporary path.
    veltra::qevo::overrideConfigLocation(temp.path());
    EXPECT_EQ(Iodd::IoddStore::getInstance().location(), (temp.path() / "iodds").string());
    // Every caller must get the same object, since cache and remembered failures belong to one
    // store.
    EXPECT_EQ(&Iodd::IoddStore::getInstance(), &Iodd::IoddStore::getInstance());
    // The override is global and its directory is deleted with the test, so it must not stay in
    // force for later tests.
    veltra::qevo::overrideConfigLocation(std::nullopt);
}
}  // namespace
