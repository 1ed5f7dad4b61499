#include "appwarden/DockerService.h"
#include "appwarden/SDCardService.h"
#include "appwarden/UdevMonitor.h"
#include "appwarden/tests/FakeRoot.h"
#include "services/skeleton/JsonFileDb.h"
#include "services/skeleton/Log.h"

#include <gtest/gtest.h>

namespace appwarden::test {
namespace {

using Calls = std::vector<std::string>;

// The SD-card service over the fake tools, with the engine wanted and running.
class Card : public ::testing::Test, protected CardRig {
protected:
    Card() {
        EXPECT_FALSE(db.SetDockerEnabled(true));
        root.setUnit("active");
        root.insertCard();
    }
    // A card formatted with `passphrase`, mounted, engine running; calls cleared.
    void formatted(const std::string& passphrase) {
        ASSERT_FALSE(sdcard.Format(passphrase));
        ASSERT_TRUE(IsMountedAndBtrfs(files, "/mnt/sdcard"));
        root.clearCalls();
    }
    SdCardInfoResponse info() { return sdcard.GetInfo(); }
};

const std::string engineStop = "systemctl stop rootless-docker.service";
const std::string engineStart = "systemctl start rootless-docker.service";

TEST_F(Card, FormatRunsTheTenStepsInOrderWithTheKeyOnlyOnStandardInput) {
    const std::string passphrase = "correct horse battery";
    const std::string key = skeleton::passphraseHash(passphrase);
    ASSERT_EQ(key.size(), 64u);
    skeleton::log::setLevel(-1);
    testing::internal::CaptureStdout();
    const auto error = sdcard.Format(passphrase);
    const std::string logged = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(root.calls(), (Calls{engineStop,
                                   "umount /mnt/sdcard",
                                   "cryptsetup luksClose sdcard",
                                   "mkfs.btrfs /dev/mmcblk1 -f",
                                   "cryptsetup luksFormat /dev/mmcblk1 -",
                                   "stdin " + key,
                                   "cryptsetup luksOpen /dev/mmcblk1 sdcard -",
                                   "stdin " + key,
                                   "mkfs.btrfs /dev/mapper/sdcard -f",
                                   "mount /dev/mapper/sdcard /mnt/sdcard -o user_subvol_rm_allowed",
                                   "chown -R rootlessdocker: /mnt/sdcard",
                                   engineStart}));
    EXPECT_EQ(db.GetPassphrase(), passphrase);
    for (const std::string& line : root.calls()) {
        if (line.rfind("stdin ", 0) != 0) {
            EXPECT_EQ(line.find(key), std::string::npos) << line;
            EXPECT_EQ(line.find(passphrase), std::string::npos) << line;
        }
    }
    EXPECT_EQ(logged.find(key), std::string::npos);
    EXPECT_EQ(logged.find(passphrase), std::string::npos);
    EXPECT_NE(logged.find("luksFormatDevice successful"), std::string::npos);

    const SdCardInfoResponse now = info();
    EXPECT_TRUE(now.Mounted && now.IsLuks && now.DeviceExist);
    EXPECT_GT(now.Capacity, 0u);
    EXPECT_EQ(root.unit(), "active");
}

TEST_F(Card, AFailingFormatStepGivesItsErrorAndLeavesTheCardClosedAndTheOldPassphraseStored) {
    struct Case {
        std::string prefix;
        int status;
        skeleton::Error error;  // absent: the step's failure does not fail the format
    };
    const std::vector<Case> table = {
        {"systemctl stop", 1, std::nullopt},
        {"umount", 32, "device already exists or device is busy"},  // still mapped: the open finds it busy
        {"cryptsetup luksClose", 5, "device already exists or device is busy"},
        {"mkfs.btrfs /dev/mmcblk1", 1, "exit status 1"},
        {"cryptsetup luksFormat", 1, "wrong parameters / empty passphrase"},
        {"cryptsetup luksOpen", 2, "no permission (bad passphrase)"},
        {"mkfs.btrfs /dev/mapper/sdcard", 1, "exit status 1"},
        {"mount", 32, "exit status 32"},
        {"chown", 1, "exit status 1"},
        {"systemctl start", 1, std::nullopt},
    };
    const std::string old = "old passphrase one";
    for (const Case& c : table) {
        SCOPED_TRACE(c.prefix);
        root.clearFailures();
        ASSERT_FALSE(db.SetDockerEnabled(true));
        root.setUnit("active");
        formatted(old);
        root.failWith(c.status, c.prefix);
        const std::string fresh = "a brand new passphrase";
        EXPECT_EQ(sdcard.Format(fresh), c.error);
        if (c.error) {
            EXPECT_EQ(db.GetPassphrase(), old);
            // Where the old volume could not be released it stays as it was, under the old key.
            if (c.prefix != "umount") {
                EXPECT_FALSE(IsMountedAndBtrfs(files, "/mnt/sdcard"));
            }
            if (c.prefix != "umount" && c.prefix != "cryptsetup luksClose") {
                EXPECT_FALSE(root.mapped());
            }
            EXPECT_EQ(root.unit(), "inactive");
        } else {
            EXPECT_EQ(db.GetPassphrase(), fresh);
            EXPECT_TRUE(IsMountedAndBtrfs(files, "/mnt/sdcard"));
        }
    }
}

TEST_F(Card, InfoShowsAbsentUnformattedAndSoftEjectedCards) {
    root.pullCard();
    EXPECT_EQ(toJson(info()), R"({"mounted":false,"capacity":0,"used":0,"isLuks":false,"deviceExist":false})");
    EXPECT_TRUE(root.calls().empty());

    root.insertCard();
    skeleton::log::setLevel(3);
    testing::internal::CaptureStdout();
    const SdCardInfoResponse blank = info();
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(blank.IsLuks);
    EXPECT_FALSE(blank.Mounted);
    EXPECT_TRUE(blank.DeviceExist);
    EXPECT_NE(logged.find("isLuks error"), std::string::npos);

    formatted("first passphrase x");
    EXPECT_FALSE(sdcard.SoftEject());
    EXPECT_EQ(root.calls(), (Calls{engineStop, "umount /mnt/sdcard", "cryptsetup luksClose sdcard"}));
    EXPECT_EQ(toJson(info()), R"({"mounted":false,"capacity":0,"used":0,"isLuks":false,"deviceExist":false})");
    EXPECT_FALSE(root.mapped());
    EXPECT_EQ(sdcard.SoftEject(), "exit status 32");  // nothing left to unmount: reported, not hidden
}

TEST_F(Card, PullAndReinsertEventsReleaseAndReopenTheCard) {
    formatted("first passphrase x");
    sdcard.SoftEject();
    root.clearCalls();

    sdcard.UdevEventHandler({BlockDeviceAction::Remove, "/dev/sda", "sda", "block", "disk"});
    sdcard.UdevEventHandler({BlockDeviceAction::Other, "/dev/mmcblk1", "mmcblk1", "block", "disk"});
    EXPECT_TRUE(root.calls().empty());

    sdcard.UdevEventHandler({BlockDeviceAction::Add, "/dev/mmcblk1", "mmcblk1", "block", "disk"});
    EXPECT_TRUE(info().Mounted);
    EXPECT_TRUE(info().DeviceExist);
    EXPECT_EQ(root.unit(), "active");

    root.clearCalls();
    sdcard.UdevEventHandler({BlockDeviceAction::Add, "/dev/mmcblk1", "mmcblk1", "block", "disk"});
    EXPECT_EQ(root.calls(), (Calls{"cryptsetup status sdcard"}));  // already open and fine: nothing to do

    root.pullCard();
    sdcard.UdevEventHandler({BlockDeviceAction::Remove, "/dev/mmcblk1", "mmcblk1", "block", "disk"});
    EXPECT_FALSE(root.mapped());
    EXPECT_FALSE(IsMountedAndBtrfs(files, "/mnt/sdcard"));
    EXPECT_EQ(root.unit(), "inactive");
    EXPECT_TRUE(db.GetDockerEnabled());  // a stop never changes the wish
}

TEST_F(Card, AWrongPassphraseLeavesTheCardLockedAndTheRightOneOpensIt) {
    formatted("the right passphrase");
    skeleton::log::setLevel(3);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sdcard.UpdatePassphrase("a wrong passphrase"));
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("luksOpen error"), std::string::npos);
    EXPECT_NE(logged.find("no permission (bad passphrase)"), std::string::npos);
    EXPECT_FALSE(root.mapped());
    EXPECT_EQ(root.unit(), "inactive");
    EXPECT_EQ(sdcard.GetPassphrase(), "a wrong passphrase");

    EXPECT_FALSE(sdcard.UpdatePassphrase("the right passphrase"));
    EXPECT_TRUE(IsMountedAndBtrfs(files, "/mnt/sdcard"));
    EXPECT_EQ(root.unit(), "active");
}

TEST_F(Card, SudoRefusingTheCommandShowsAsStatusOne) {
    root.touchSudoDenied();
    EXPECT_EQ(sdcard.Format("some passphrase 1"), "exit status 1");
    root.clearSudoDenied();
    formatted("some passphrase 1");
    root.touchSudoDenied();
    EXPECT_FALSE(sdcard.VerifyCryptStatus());
    root.clearSudoDenied();
    EXPECT_TRUE(sdcard.VerifyCryptStatus());
}

TEST(BlockDeviceMonitor, InjectedEventsReachTheCallbackInOrderAndChangesAreLeftOut) {
    skeleton::log::setLevel(7);
    QueuedEventSource source;
    std::vector<BlockDeviceEvent> seen;
    Monitor monitor(source, [&](const BlockDeviceEvent& e) { seen.push_back(e); });
    ASSERT_FALSE(monitor.Start());
    source.push({"add", "/dev/mmcblk1", "mmcblk1", "/devices/mmc/block/mmcblk1", "block", "disk"});
    source.push({"change", "/dev/mmcblk1", "mmcblk1", "/devices/mmc/block/mmcblk1", "block", "disk"});
    source.push({"remove", "/dev/sda", "sda", "/devices/usb/block/sda", "block", "disk"});
    source.end();
    ASSERT_TRUE(monitor.waitDone(std::chrono::seconds(30)));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].EventAction, BlockDeviceAction::Add);
    EXPECT_EQ(seen[0].DeviceNode, "/dev/mmcblk1");
    EXPECT_EQ(seen[0].SysName, "mmcblk1");
    EXPECT_EQ(seen[1].EventAction, BlockDeviceAction::Remove);
    EXPECT_EQ(seen[1].DeviceNode, "/dev/sda");

    QueuedEventSource broken;
    broken.openError = "no netlink";
    Monitor failing(broken, [](const BlockDeviceEvent&) {});
    EXPECT_EQ(failing.Start(), "no netlink");
}

TEST_F(Card, AddAndRemoveEventsThroughTheMonitorMountAndUnmountTheCard) {
    formatted("monitor passphrase");
    QueuedEventSource source;
    Monitor monitor(source, [this](const BlockDeviceEvent& e) { sdcard.UdevEventHandler(e); });
    ASSERT_FALSE(monitor.Start());
    source.push({"remove", "/dev/mmcblk1", "mmcblk1", "/devices/mmc/block/mmcblk1", "block", "disk"});
    source.push({"add", "/dev/mmcblk1", "mmcblk1", "/devices/mmc/block/mmcblk1", "block", "disk"});
    source.end();
    ASSERT_TRUE(monitor.waitDone(std::chrono::seconds(60)));
    const Calls calls = root.calls();
    const auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
    EXPECT_LT(at("umount /mnt/sdcard"), at("cryptsetup luksOpen /dev/mmcblk1 sdcard -"));
    EXPECT_TRUE(IsMountedAndBtrfs(files, "/mnt/sdcard"));
    EXPECT_EQ(root.unit(), "active");
}

}  // namespace
}  // namespace appwarden::test
