#include "sysdeck/firmware/FirmwareServices.h"
#include "common/testing/LogCapture.h"
#include "common/testing/FakeCommands.h"
#include "sysdeck/tests/support/TempTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace veltra::qevo {
namespace {

using namespace std::chrono_literals;
using veltra::testing::LogCapture;
using veltra::testing::FakeCommands;
using sysdecktest::TempTree;

// A tree standing for "/" with the update directory's parent, and fakes first on PATH.
struct FirmwareFixture {
    TempTree tree;
    // Built from tree.root(), so it must stay declared after tree. The directory lies beside the
    // tree, not in it, and the destructor below removes it.
    FakeCommands fakes{tree.root() + "-fakes"};
    std::shared_ptr<ServiceUtilities> utilities = std::make_shared<ServiceUtilities>();

    FirmwareFixture() {
        tree.makeDirectory("/data");
        fakes.usePath();
    }
    ~FirmwareFixture() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(fakes.directory(), ignored);
    }

};

TEST(FirmwareBundlePaths, NameTheFilesTheInstallersRead) {
    // The tests below write their update files to these paths literally, so a changed constant has
    // to be followed there as well.
    EXPECT_EQ(kRaucUpdateDirectory + "/" + kRaucBundleFileName, "/data/update/update.raucb");
    EXPECT_EQ(kMenderUpdateDirectory + "/" + kMenderArtifactFileName, "/data/update/update.mender");
}

TEST(PercentLines, FiguresAreReadPerLineAndKeptWithinRange) {
    const struct {
        std::vector<std::string> chunks;
        // Without a value when no chunk of the case yields a figure.
        std::optional<int> last;
    } cases[] = {
        {{"Installing 37%"}, 37},
        {{"Installing 37%\n"}, 37},
        {{"10%\n20%"}, 20},
        {{"10% 20%"}, 20},
        {{"Installing 1", "2%"}, 12},      // a figure split across two reads
        {{"Installing 12", "%\r"}, 12},
        {{"150%"}, 100},
        {{"99999999999999999999%"}, 100},
        {{"done\n"}, std::nullopt},
        {{"%"}, std::nullopt},
        {{"37% of it\n"}, std::nullopt},
    };
    // A figure counts when its percent sign ends the line or the text read so far: "37% of it"
    // gives none, while "10% 20%" gives 20.
    for (const auto& c : cases) {
        PercentLines lines;
        // Keeps the latest figure, since a chunk may complete none: "Installing 1" answers
        // nothing, and "2%" then completes 12 from the kept start of the line. A new parser per
        // case keeps such leftovers from reaching the next one.
        std::optional<int> last;
        for (const auto& chunk : c.chunks) {
            if (auto figure = lines.feed(chunk)) last = figure;
        }
        EXPECT_EQ(last, c.last) << c.chunks.front();
    }
}

TEST(FirmwareInfoFile, IsReadWithWhatCameBeforeADamagedPart) {
    FirmwareFixture f;
    LogCapture log;
    FirmwareServiceRauc rauc(f.utilities);
    EXPECT_EQ(rauc.getFirmwareInfo().version, "");
    // A missing file is an ordinary state and leaves no log line, unlike the damaged files further
    // down.
    EXPECT_EQ(log.lines().size(), 0u);

    f.tree.write("/tmp/device.json", R"({"firmwareRevision":"1.4.2","buildDate":"2024-10-16"})");
    EXPECT_EQ(rauc.getFirmwareInfo().version, "1.4.2");
    EXPECT_EQ(rauc.getFirmwareInfo().buildDate, "2024-10-16");

    // Without a build date the version already read is kept, yet each such read is logged as a
    // parse failure.
    f.tree.write("/tmp/device.json", R"({"firmwareRevision":"1.4.2"})");
    EXPECT_EQ(rauc.getFirmwareInfo().version, "1.4.2");
    EXPECT_EQ(rauc.getFirmwareInfo().buildDate, "");
    f.tree.write("/tmp/device.json", R"({"firmwareRevision":7,"buildDate":"x"})");
    EXPECT_EQ(rauc.getFirmwareInfo().version, "");
    // Two reads of the file without a build date plus one with a numeric revision make three; the
    // complete file added none.
    EXPECT_EQ(log.count("getFirmwareInfo() - could not parse: /tmp/device.json "), 3u);

    FirmwareServiceMender mender(f.utilities);
    f.tree.write("/etc/ovi/product-info.json", R"({"version":"2.0.1","buildDate":"2024-11-01"})");
    EXPECT_EQ(mender.getFirmwareInfo().version, "2.0.1");
    // An empty file is reported as unreadable, not as unparsable.
    f.tree.write("/etc/ovi/product-info.json", "");
    EXPECT_EQ(mender.getFirmwareInfo().version, "");
    EXPECT_TRUE(log.contains("getFirmwareInfo() - could not read: /etc/ovi/product-info.json"));
}

TEST(FirmwareServiceRaucTest, InstallMarksTheBootedSlotBadWithUpToFiveTries) {
    FirmwareFixture f;
    LogCapture log;
    FirmwareServiceRauc rauc(f.utilities);
    EXPECT_EQ(rauc.getFirmwareId(), "qevo");
    EXPECT_EQ(rauc.cancelInstall(), 2);

    EXPECT_FALSE(rauc.installUpdate());
    EXPECT_EQ(rauc.getProgress(), 10);
    EXPECT_TRUE(log.contains("Update bundle file: /data/update/update.raucb does not exist"));

    f.tree.write("/data/update/update.raucb", "bundle");
    f.fakes.add("rauc", "", 1, "slot busy");
    EXPECT_FALSE(rauc.installUpdate());
    EXPECT_EQ(rauc.getProgress(), 100);
    EXPECT_EQ(f.fakes.calls("rauc").size(), 5u);
    EXPECT_EQ(log.count("Install update failed: slot busy"), 5u);

    // Fails once, then succeeds.
    f.fakes.addScript("rauc", "echo call >> \"$dir/rauc.tries\"\n[ \"$(wc -l < \"$dir/rauc.tries\")\" -le 1 ] && exit 1\nexit 0\n");
    EXPECT_TRUE(rauc.installUpdate());
    const auto calls = f.fakes.calls("rauc");
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"status", "mark-bad", "booted"}));
    EXPECT_EQ(f.fakes.calls("sudo").back(),
              (std::vector<std::string>{"-n", "/usr/bin/rauc", "status", "mark-bad", "booted"}));
}

TEST(FirmwareServiceRaucTest, PrepareUploadRemovesTheOldBundleAndNeedsItsFolder) {
    FirmwareFixture f;
    LogCapture log;
    FirmwareServiceRauc rauc(f.utilities);
    f.tree.write("/data/update/update.raucb", "old");
    // Deletes for real, so the file's absence can be checked. The absolute /bin/rm is needed
    // because a plain rm would find this fake again, it being first on PATH.
    f.fakes.addWithAction("rm", "/bin/rm \"$@\"");
    EXPECT_TRUE(rauc.prepareUpload());
    // The bundle below the root goes, never a file of the machine's own.
    EXPECT_EQ(f.fakes.calls("rm"),
              (std::vector<std::vector<std::string>>{{"-f", f.tree.path("/data/update/update.raucb")}}));
    EXPECT_FALSE(f.tree.exists("/data/update/update.raucb"));

    std::filesystem::remove_all(f.tree.path("/data/update"));
    // A regular file under the folder's name makes creating the folder fail even for root, which a
    // permission change would not.
    f.tree.write("/data/update", "a file, not a folder");
    EXPECT_FALSE(rauc.prepareUpload());
    EXPECT_TRUE(log.contains("could not create folder: /data/update for update-bundle"));
}

// The fake installer: "mender-update install FILE" prints its progress on
// standard error over about a second (one figure split across two writes) and
// ends as its mode file says; it writes its process id for the tests.
const char* kFakeMender =
    "case \"$1\" in\n"
    "install)\n"
    "  echo $$ > \"$dir/mender-update.pid\"\n"
    "  mode=$(cat \"$dir/mender-update.mode\" 2>/dev/null)\n"
    "  [ \"$mode\" = hang ] && { sleep 30; exit 0; }\n"
    "  printf 'Installing artifact... 10%%\\n' >&2; sleep 0.3\n"
    "  printf 'Installing artifact... 5' >&2; sleep 0.3; printf '0%%\\n' >&2; sleep 0.3\n"
    "  printf 'Installing artifact... 90%%\\n' >&2; sleep 0.3\n"
    "  [ \"$mode\" = fail ] && exit 1\n"
    "  exit 0 ;;\n"
    "commit) exit \"$(cat \"$dir/mender-update.commit-rc\" 2>/dev/null || echo 0)\" ;;\n"
    "rollback) exit 0 ;;\n"
    "esac\n";

TEST(FirmwareServiceMenderTest, InstallReportsTheInstallersProgressAndSucceeds) {
    FirmwareFixture f;
    f.fakes.addScript("mender-update", kFakeMender);
    FirmwareServiceMender mender(f.utilities);
    EXPECT_EQ(mender.getFirmwareId(), "ovi");
    EXPECT_FALSE(mender.installUpdate());  // nothing uploaded yet
    EXPECT_EQ(mender.getProgress(), 0);

    f.tree.write("/data/update/update.mender", "artifact");
    std::set<int> seen;
    std::atomic<bool> done{false};
    std::thread poller([&] {
        while (!done) {
            seen.insert(mender.getProgress());
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_TRUE(mender.installUpdate());
    done = true;
    poller.join();
    EXPECT_EQ(mender.getProgress(), 100);
    EXPECT_TRUE(seen.count(50)) << "the figure split across two writes";
    EXPECT_FALSE(seen.count(5));
    EXPECT_FALSE(seen.count(0) && seen.size() == 1);
    EXPECT_EQ(f.fakes.calls("mender-update").front(),
              (std::vector<std::string>{"install", f.tree.path("/data/update/update.mender")}));
}

TEST(FirmwareServiceMenderTest, AFailedInstallRollsBack) {
    FirmwareFixture f;
    LogCapture log;
    f.fakes.addScript("mender-update", kFakeMender);
    std::ofstream(f.fakes.directory() + "/mender-update.mode") << "fail";
    f.tree.write("/data/update/update.mender", "artifact");
    FirmwareServiceMender mender(f.utilities);
    EXPECT_FALSE(mender.installUpdate());
    EXPECT_EQ(mender.getProgress(), 100);
    EXPECT_TRUE(log.contains("Installing mender update failed! ExitCode: 1"));
    EXPECT_TRUE(log.contains("Attempting mender rollback..."));
    EXPECT_EQ(f.fakes.calls("mender-update").back(), std::vector<std::string>{"rollback"});
}

TEST(FirmwareServiceMenderTest, CancelEndsTheInstallersWholeGroup) {
    FirmwareFixture f;
    f.fakes.addScript("mender-update", kFakeMender);
    std::ofstream(f.fakes.directory() + "/mender-update.mode") << "hang";
    f.tree.write("/data/update/update.mender", "artifact");
    FirmwareServiceMender mender(f.utilities);
    EXPECT_EQ(mender.cancelInstall(), 3);

    bool result = true;
    std::thread install([&] { result = mender.installUpdate(); });
    const std::string pidFile = f.fakes.directory() + "/mender-update.pid";
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(pidFile) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(pidFile));
    int installer = 0;
    std::ifstream(pidFile) >> installer;
    const auto cancelledAt = std::chrono::steady_clock::now();
    EXPECT_EQ(mender.cancelInstall(), 0);
    install.join();
    EXPECT_FALSE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 10s);
    EXPECT_EQ(mender.cancelInstall(), 3);
    EXPECT_EQ(f.fakes.calls("mender-update").back(), std::vector<std::string>{"rollback"});
    // The installer (and the sleep it was in) ended with the group.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(installer) + "/cmdline") &&
                 std::ifstream("/proc/" + std::to_string(installer) + "/stat").peek() != EOF &&
                 [&] {
                     std::string stat;
                     std::getline(std::ifstream("/proc/" + std::to_string(installer) + "/stat"), stat);
                     return stat.find(") Z") == std::string::npos;
                 }());
}

// Runs the install as the real utilities do, then lets `afterReaping` act in
// the moment between the installer's end and the service learning of it.
class CancelAfterReaping : public ServiceUtilities {
public:
    ProcessResult execProcessInGroup(const std::string& command, const std::string& workingDirectory,
                                     const int& timeoutSeconds, OutputCallback onError,
                                     std::function<void(pid_t)> onStarted) override {
        // Returns once the installer has ended. Passing onStarted through still gives the service
        // the process id, so the hook runs while the service has yet to see the result.
        ProcessResult result = ServiceUtilities::execProcessInGroup(command, workingDirectory, timeoutSeconds,
                                                                    std::move(onError), std::move(onStarted));
        if (afterReaping) afterReaping();
        return result;
    }
    // Assigned after construction, because the hook needs the service and the service needs this
    // object first. Left empty, it is skipped.
    std::function<void()> afterReaping;
};

TEST(FirmwareServiceMenderTest, ACancelJustAfterTheInstallEndedFindsNothingToCancel) {
    FirmwareFixture f;
    f.fakes.addScript("mender-update", "exit 0\n");
    f.tree.write("/data/update/update.mender", "artifact");
    auto utilities = std::make_shared<CancelAfterReaping>();
    FirmwareServiceMender mender(utilities);
    int cancelled = -1;
    utilities->afterReaping = [&] { cancelled = mender.cancelInstall(); };
    LogCapture log;
    EXPECT_TRUE(mender.installUpdate());
    EXPECT_EQ(cancelled, 3) << "not found (1301), not a failure (1101)";
    EXPECT_FALSE(log.contains("cancelInstall() for PID"));
}

TEST(FirmwareServiceMenderTest, CommitRunsOnlyForAnUploadedFileAndRemovesItAfterwards) {
    FirmwareFixture f;
    f.fakes.addScript("mender-update", kFakeMender);
    FirmwareServiceMender mender(f.utilities);
    EXPECT_TRUE(mender.commitUpdate());
    EXPECT_TRUE(f.fakes.calls("mender-update").empty());

    f.tree.write("/data/update/update.mender", "artifact");
    std::ofstream(f.fakes.directory() + "/mender-update.commit-rc") << "1";
    EXPECT_FALSE(mender.commitUpdate());
    EXPECT_TRUE(f.tree.exists("/data/update/update.mender"));

    std::ofstream(f.fakes.directory() + "/mender-update.commit-rc") << "0";
    EXPECT_TRUE(mender.commitUpdate());
    EXPECT_FALSE(f.tree.exists("/data/update/update.mender"));
    EXPECT_EQ(f.fakes.calls("sudo").back(), (std::vector<std::string>{"-n", "/usr/bin/mender-update", "commit"}));
}

}  // namespace
}  // namespace veltra::qevo
