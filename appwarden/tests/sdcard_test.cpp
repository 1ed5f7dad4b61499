#include "appwarden/DockerService.h"
#include "appwarden/SDCardService.h"
#include "appwarden/UdevMonitor.h"
#include "appwarden/tests/FakeRoot.h"
#include "appwarden/JsonFileDb.h"
#include "services/skeleton/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace appwarden::test {
namespace {

using Calls = std::vector<std::string>;

// The SD-card service over the fake tools, with the engine wanted and running.
class Card : public ::testing::Test, protected CardRig {
protected:
    // Both the stored wish and the unit state are set, because they are separate: a stop changes
    // the unit but leaves the wish alone. SetDockerEnabled returns an optional error, so
    // EXPECT_FALSE here means that it succeeded.
    Card() {
        EXPECT_FALSE(db.SetDockerEnabled(true));
        root.setUnit("active");
        root.insertCard();
    }
    // A card formatted with `passphrase`, mounted, engine running; calls cleared.
    void formatted(const std::string& passphrase) {
        // A failing ASSERT in here returns from this helper only; the calling test carries on, so
        // its later checks would then fail as well.
        ASSERT_FALSE(sdcard.Format(passphrase));
        ASSERT_TRUE(IsMountedAndBtrfs(files, "/mnt/sdcard"));
        root.clearCalls();
    }
    SdCardInfoResponse info() { return sdcard.GetInfo(); }
};

// These must match the recorded command lines character for character, since the tests compare
// whole call lists.
const std::string engineStop = "systemctl stop rootless-docker.service";
const std::string engineStart = "systemctl start rootless-docker.service";

// A format is ten commands, yet the expected list has twelve entries: what luksFormat and luksOpen
// read from standard input is recorded as a "stdin" line of its own after each of them.
TEST_F(Card, FormatRunsTheTenStepsInOrderWithTheKeyOnlyOnStandardInput) {
    const std::string passphrase = "correct horse battery";
    // What unlocks the volume is this 64-character hash, not the passphrase itself, so both
    // strings are searched for in the commands and in the log.
    const std::string key = appwarden::passphraseHash(passphrase);
    ASSERT_EQ(key.size(), 64u);
    // Set low so that the search for secrets covers detailed log lines too; the "successful" line
    // looked up further down must also get through at this level.
    skeleton::log::setLevel(-1);
    testing::internal::CaptureStdout();
    const auto error = sdcard.Format(passphrase);
    // The capture is ended before the first ASSERT; an early return with it still open would
    // swallow the output of later tests.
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
        // rfind with position 0 matches only at the start of the line, so it is a prefix test. The
        // "stdin" entries are the one place where the key belongs, hence they are left out.
        if (line.rfind("stdin ", 0) != 0) {
            EXPECT_EQ(line.find(key), std::string::npos) << line;
            EXPECT_EQ(line.find(passphrase), std::string::npos) << line;
        }
    }
    EXPECT_EQ(logged.find(key), std::string::npos);
    EXPECT_EQ(logged.find(passphrase), std::string::npos);
    // Proves that the capture did contain the format's log; without it the two searches above
    // would also pass on empty output.
    EXPECT_NE(logged.find("luksFormatDevice successful"), std::string::npos);

    const SdCardInfoResponse now = info();
    EXPECT_TRUE(now.Mounted && now.IsLuks && now.DeviceExist);
    EXPECT_GT(now.Capacity, 0u);
    EXPECT_EQ(root.unit(), "active");
}

// The store as the card service sees it, failing to keep a passphrase when told.
class FlakyStore final : public appwarden::PassphraseRepo {
public:
    // Keeps a reference and owns nothing: the wrapped store must outlive this object, and a test
    // can read the outcome from that store directly.
    explicit FlakyStore(appwarden::JSONFileDb& db) : db_(db) {}
    std::string GetPassphrase() const override { return db_.GetPassphrase(); }
    std::string GetPassphraseHash() const override { return db_.GetPassphraseHash(); }
    skeleton::Error SetPassphrase(const std::string& passphrase) override {
        if (failNext) {
            // The failure is used up by one call, so a following SetPassphrase that puts the old
            // passphrase back goes through to the real store.
            failNext = false;
            db_.SetPassphrase(passphrase);  // memory changed, file kept: what a failed write leaves
            return std::string("write appwarden-db.json: no space left on device");
        }
        return db_.SetPassphrase(passphrase);
    }
    bool failNext = false;

private:
    appwarden::JSONFileDb& db_;
};

// Each row formats with an old passphrase, makes one step fail while formatting with a new one,
// then checks that store and card still agree. The turning point is luksFormat: a failure up to
// keeping the passphrase leaves the old one stored, a failure after it leaves the new one, because
// the card's header already has the new key.
TEST_F(Card, AFormatFailingAtAnyStepLeavesTheStoredPassphraseTheOneThatOpensTheCard) {
    struct Case {
        std::string prefix;  // the step that fails; "store": keeping the new passphrase
        int status;
        skeleton::Error error;  // absent: the step's failure does not fail the format
        bool newStored;         // the new passphrase is the stored one afterwards
        // Defaults to true because just one row, the failed luksFormat, ends with a card that has
        // no LUKS header.
        bool luksLeft = true;   // the card still holds a LUKS volume
    };
    // The reported error need not carry the status of the failing step. With umount failing with
    // 32 the format reports "exit status 1", while a failing mount does report its own 32. The two
    // mkfs rows differ by device: /dev/mmcblk1 is the raw card before encryption,
    // /dev/mapper/sdcard the opened volume.
    const std::vector<Case> table = {
        {"systemctl stop", 1, std::nullopt, true},
        // The old volume cannot be released, so nothing can overwrite it: it stays, under the old key.
        {"umount", 32, "exit status 1", false},
        {"cryptsetup luksClose", 5, "exit status 1", false},
        {"mkfs.btrfs /dev/mmcblk1", 1, "exit status 1", false},
        // The card was wiped but got no new header: no key locks anything, the old one stays.
        {"cryptsetup luksFormat", 1, "wrong parameters / empty passphrase", false, false},
        {"store", 0, "write appwarden-db.json: no space left on device", false},
        {"cryptsetup luksOpen", 2, "no permission (bad passphrase)", true},
        {"mkfs.btrfs /dev/mapper/sdcard", 1, "exit status 1", true},
        {"mount", 32, "exit status 32", true},
        {"chown", 1, "exit status 1", true},
        {"systemctl start", 1, std::nullopt, true},
    };
    FlakyStore store(db);
    // A second service over the same fakes, differing in its store: it writes through the flaky
    // wrapper, which passes on to db, so the checks can go on reading db.
    SDCardService service(store, config, runner, files, docker);
    const std::string old = "old passphrase one";
    const std::string fresh = "a brand new passphrase";
    for (const Case& c : table) {
        SCOPED_TRACE(c.prefix);
        root.clearFailures();
        ASSERT_FALSE(db.SetDockerEnabled(true));
        // Needed for each row, since a row whose format failed leaves the unit inactive.
        root.setUnit("active");
        formatted(old);
        if (c.prefix == "store") {
            store.failNext = true;
        } else {
            root.failWith(c.status, c.prefix);
        }
        // Compares optionals, so a row without an error demands success: a failing engine stop or
        // start does not fail the format.
        EXPECT_EQ(service.Format(fresh), c.error);
        root.clearFailures();
        const std::string stored = c.newStored ? fresh : old;
        EXPECT_EQ(db.GetPassphrase(), stored);
        // A newly built store has to load from disk, so this checks the file where the line above
        // checks memory. In the "store" row the new passphrase had already reached db when the
        // error was returned; finding the old one in both places means it was put back.
        EXPECT_EQ(appwarden::JSONFileDb(skeleton::DbConfig{root.path().string()}, "appwarden").GetPassphrase(), stored);
        // A format that fails leaves the engine stopped. Rows without an error are not checked,
        // because one of them is the failing engine start itself.
        if (c.error) {
            EXPECT_EQ(root.unit(), "inactive");
        }
        if (c.luksLeft) {
            // The card's key is the stored passphrase's, and unlocking with it opens the card.
            EXPECT_EQ(FakeRoot::read(root.path() / "state/luks"), appwarden::passphraseHash(stored));
            // When the format stopped before opening the volume, the stored passphrase is put to
            // use here. For example, after the luksOpen row the card carries the new key but is
            // locked, and the reinit must open and mount it.
            if (!root.mapped()) {
                EXPECT_FALSE(service.AttemptReinit());
                EXPECT_TRUE(IsMountedAndBtrfs(files, "/mnt/sdcard"));
            }
        } else {
            EXPECT_FALSE(service.GetInfo().IsLuks);
        }
    }
}

TEST_F(Card, InfoShowsAbsentUnformattedAndSoftEjectedCards) {
    root.pullCard();
    EXPECT_EQ(toJson(info()), R"({"mounted":false,"capacity":0,"used":0,"isLuks":false,"deviceExist":false})");
    // An empty slot is answered without running a single command.
    EXPECT_TRUE(root.calls().empty());

    root.insertCard();
    skeleton::log::setLevel(3);
    testing::internal::CaptureStdout();
    const SdCardInfoResponse blank = info();
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(blank.IsLuks);
    EXPECT_FALSE(blank.Mounted);
    EXPECT_TRUE(blank.DeviceExist);
    // A blank card is not an error for the caller: the info just says isLuks false, and the reason
    // goes to the log.
    EXPECT_NE(logged.find("isLuks error"), std::string::npos);

    formatted("first passphrase x");
    EXPECT_FALSE(sdcard.SoftEject());
    // A soft eject stops the engine first, then unmounts, then closes the volume, and unlike a
    // format it does not start the engine again.
    EXPECT_EQ(root.calls(), (Calls{engineStop, "umount /mnt/sdcard", "cryptsetup luksClose sdcard"}));
    // The card is still in the slot here, as pullCard was not called, yet deviceExist is false: a
    // soft-ejected card is reported just like an absent one.
    EXPECT_EQ(toJson(info()), R"({"mounted":false,"capacity":0,"used":0,"isLuks":false,"deviceExist":false})");
    EXPECT_FALSE(root.mapped());
}

TEST_F(Card, EjectOfACardAlreadySafeSucceedsAndOnlyACardStillMountedOrOpenFails) {
    formatted("eject passphrase 1");
    ASSERT_FALSE(sdcard.SoftEject());
    EXPECT_FALSE(sdcard.SoftEject());  // unmounted and locked already: what was asked for

    root.clearCalls();
    // A refused passphrase must leave the ejected card locked, so the eject after it again finds
    // nothing to do and succeeds.
    EXPECT_EQ(sdcard.UpdatePassphrase("a wrong passphrase"), kPassphraseDoesNotOpenTheCard);
    ASSERT_FALSE(root.mapped());
    EXPECT_FALSE(sdcard.SoftEject());

    // The right passphrase, even when it is the one already stored, also unlocks the card; the
    // tests use this to bring an ejected card back.
    ASSERT_FALSE(sdcard.UpdatePassphrase("eject passphrase 1"));
    ASSERT_TRUE(root.mapped());
    root.failWith(32, "umount");  // still mounted
    EXPECT_EQ(sdcard.SoftEject(), "exit status 32");
    EXPECT_TRUE(IsMountedAndBtrfs(files, "/mnt/sdcard"));
    root.clearFailures();

    ASSERT_FALSE(sdcard.UpdatePassphrase("eject passphrase 1"));
    root.failWith(5, "cryptsetup luksClose");  // unmounted, but the volume stays open
    // cryptsetup's status 5 is turned into words, whereas the failed umount above is reported by
    // its bare number.
    EXPECT_EQ(sdcard.SoftEject(), "device already exists or device is busy");
    EXPECT_TRUE(root.mapped());
}

TEST_F(Card, ACryptToolThatCannotStartReportsWhyNotAnErrorCode) {
    // The runner is given a path that does not exist, so the failure lies in starting the program
    // and there is no cryptsetup status to translate.
    SudoCmdRunner missing((root.path() / "bin/no-such-sudo").string());
    SDCardService service(db, config, missing, files, docker);
    testing::internal::CaptureStdout();
    skeleton::log::setLevel(3);
    const SdCardInfoResponse info = service.GetInfo();
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(info.IsLuks);
    EXPECT_NE(logged.find("No such file or directory"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("unknown cryptsetup error-code"), std::string::npos) << logged;
    const auto error = service.Format("twelve chars!");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("No such file or directory"), std::string::npos) << *error;
}

TEST_F(Card, PullAndReinsertEventsReleaseAndReopenTheCard) {
    formatted("first passphrase x");
    sdcard.SoftEject();
    root.clearCalls();

    // Neither event may cause a command: the first is a removal of another disk, the second
    // concerns the card but is neither an add nor a remove.
    sdcard.UdevEventHandler({BlockDeviceAction::Remove, "/dev/sda", "sda", "block", "disk"});
    sdcard.UdevEventHandler({BlockDeviceAction::Other, "/dev/mmcblk1", "mmcblk1", "block", "disk"});
    EXPECT_TRUE(root.calls().empty());

    // The add event ends the soft eject: the card counts as present again, is unlocked with the
    // stored passphrase and mounted, and the engine is started.
    sdcard.UdevEventHandler({BlockDeviceAction::Add, "/dev/mmcblk1", "mmcblk1", "block", "disk"});
    EXPECT_TRUE(info().Mounted);
    EXPECT_TRUE(info().DeviceExist);
    EXPECT_EQ(root.unit(), "active");

    root.clearCalls();
    sdcard.UdevEventHandler({BlockDeviceAction::Add, "/dev/mmcblk1", "mmcblk1", "block", "disk"});
    EXPECT_EQ(root.calls(), (Calls{"cryptsetup status sdcard"}));  // already open and fine: nothing to do

    // The device disappears before the event is handled, as with a real card, so the release has
    // to work without the device node.
    root.pullCard();
    sdcard.UdevEventHandler({BlockDeviceAction::Remove, "/dev/mmcblk1", "mmcblk1", "block", "disk"});
    EXPECT_FALSE(root.mapped());
    EXPECT_FALSE(IsMountedAndBtrfs(files, "/mnt/sdcard"));
    EXPECT_EQ(root.unit(), "inactive");
    EXPECT_TRUE(db.GetDockerEnabled());  // a stop never changes the wish
}

// The stored passphrase is the one that opens the card in the slot: one that
// does not is refused and changes nothing, not the store, not the card.
TEST_F(Card, APassphraseThatDoesNotOpenTheCardInTheSlotIsRefusedAndChangesNothing) {
    formatted("the right passphrase");
    skeleton::log::setLevel(2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sdcard.UpdatePassphrase("a wrong passphrase"), kPassphraseDoesNotOpenTheCard);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("passphrase refused: it does not open the SD card"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("a wrong passphrase"), std::string::npos) << logged;
    EXPECT_EQ(sdcard.GetPassphrase(), "the right passphrase");
    EXPECT_EQ(appwarden::JSONFileDb(skeleton::DbConfig{root.path().string()}, "appwarden").GetPassphrase(),
              "the right passphrase");
    // The trial runs beside the open volume: --test-passphrase checks the key without activating
    // anything, so the engine is not stopped and nothing is unmounted. isLuks comes first because
    // only a LUKS card has a key to try.
    EXPECT_EQ(root.calls(), (Calls{"cryptsetup isLuks /dev/mmcblk1",
                                   "cryptsetup open --test-passphrase --key-file=- /dev/mmcblk1",
                                   "stdin " + appwarden::passphraseHash("a wrong passphrase")}));
    EXPECT_TRUE(IsMountedAndBtrfs(files, "/mnt/sdcard"));  // the engine's data stayed where it was
    EXPECT_EQ(root.unit(), "active");
}

// Where there is no key to try a passphrase on, it is stored as it is given:
// no card (it waits for the next one) or a card without a LUKS volume.
TEST_F(Card, WithoutALuksCardInTheSlotAPassphraseIsStoredAndTriedOnTheNextCard) {
    // With the slot empty nothing can contradict the passphrase, so it is accepted untested.
    root.pullCard();
    EXPECT_FALSE(sdcard.UpdatePassphrase("the right passphrase"));
    EXPECT_EQ(sdcard.GetPassphrase(), "the right passphrase");
    root.insertCard();  // blank
    EXPECT_FALSE(sdcard.UpdatePassphrase("a blank card's passphrase"));
    EXPECT_EQ(sdcard.GetPassphrase(), "a blank card's passphrase");

    // A card formatted elsewhere arrives while the store holds a passphrase that does not open it.
    formatted("the right passphrase");
    ASSERT_FALSE(sdcard.SoftEject());
    root.pullCard();
    sdcard.UdevEventHandler({BlockDeviceAction::Remove, "/dev/mmcblk1", "mmcblk1", "block", "disk"});
    // Accepted because the slot is empty, although the card that comes back next has a different
    // key.
    EXPECT_FALSE(sdcard.UpdatePassphrase("another card's passphrase"));
    root.insertCard();
    sdcard.UdevEventHandler({BlockDeviceAction::Add, "/dev/mmcblk1", "mmcblk1", "block", "disk"});
    EXPECT_FALSE(root.mapped());  // locked: the stored passphrase does not open it
    EXPECT_EQ(sdcard.UpdatePassphrase("a wrong passphrase"), kPassphraseDoesNotOpenTheCard);
    // The refusal keeps what was stored, even though that passphrase does not open this card
    // either.
    EXPECT_EQ(sdcard.GetPassphrase(), "another card's passphrase");
    // The fitting passphrase does the whole recovery in one call: it is stored, the card is
    // unlocked and mounted, and the engine runs again.
    EXPECT_FALSE(sdcard.UpdatePassphrase("the right passphrase"));
    EXPECT_EQ(sdcard.GetPassphrase(), "the right passphrase");
    EXPECT_TRUE(IsMountedAndBtrfs(files, "/mnt/sdcard"));
    EXPECT_EQ(root.unit(), "active");
}

// sudo refusing a command is no status of that command: the error says that
// sudo refused, and what it was to run.
TEST_F(Card, SudoRefusingACommandSaysSoAndNamesTheCommand) {
    // With -n sudo does not prompt but fails at once when it would need a password, so a refusal
    // comes back as an error instead of a hang.
    const auto refused = [](const std::string& command) {
        return "sudo -n refused to run \"" + command + "\": a password is required";
    };
    root.touchSudoDenied();
    // Engine stop, umount and luksClose come earlier and are refused too, but they do not end a
    // format; the first step that does is the mkfs on the raw card, so that is the command named.
    EXPECT_EQ(sdcard.Format("some passphrase 1"), refused("mkfs.btrfs /dev/mmcblk1 -f"));
    root.clearSudoDenied();
    formatted("some passphrase 1");
    root.touchSudoDenied();
    EXPECT_FALSE(sdcard.VerifyCryptStatus());
    // Being unable to try a passphrase is reported differently from a passphrase that was tried
    // and did not fit; in both cases the store stays as it was.
    EXPECT_EQ(sdcard.UpdatePassphrase("some passphrase 2"),
              "could not try the passphrase on the SD card: " + refused("cryptsetup isLuks /dev/mmcblk1"));
    EXPECT_EQ(sdcard.GetPassphrase(), "some passphrase 1");
    EXPECT_EQ(sdcard.SoftEject(), refused("umount /mnt/sdcard"));  // still mounted
    root.clearSudoDenied();
    ASSERT_FALSE(sdcard.UpdatePassphrase("some passphrase 1"));
    ASSERT_TRUE(root.mapped());
    // Overwriting the fake mount table makes the card look unmounted, so the eject gets as far as
    // luksClose and that is the refused command. The temporary stream is closed at the end of the
    // statement, so the content is on disk before the eject reads it.
    std::ofstream(root.path() / "proc/mounts") << "proc /proc proc rw,nosuid 0 0\n";  // unmounted, still open
    root.touchSudoDenied();
    EXPECT_EQ(sdcard.SoftEject(), refused("cryptsetup luksClose sdcard"));
    root.clearSudoDenied();
    EXPECT_TRUE(sdcard.VerifyCryptStatus());
}

// Three events go in and two come out: the "change" in the middle is dropped, and add and remove
// keep their order.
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
    // The callback fills the vector on the monitor's thread, so it may be read only once the loop
    // is known to have finished. end() lets the events already queued be delivered first.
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
    // A source that cannot be opened is reported by Start itself, with the source's own text.
    EXPECT_EQ(failing.Start(), "no netlink");
}

// The monitor's thread must not outlive it: an event arriving after its owner
// is gone would reach freed objects.
TEST(BlockDeviceMonitor, DestroyingTheMonitorEndsAndJoinsItsLoopWhileItWaitsForAnEvent) {
    skeleton::log::setLevel(7);
    QueuedEventSource source;  // outlives the monitor, as the device source does in the service
    // Atomic because the callback would run on the monitor's thread while the test reads the
    // counter.
    std::atomic<int> calls{0};
    {
        Monitor monitor(source, [&](const BlockDeviceEvent&) { ++calls; });
        ASSERT_FALSE(monitor.Start());
        // Waits up to 2000 × 5 ms, ten seconds, for the loop to block in the source. Destroying
        // the monitor earlier might miss the case under test, a thread asleep with no event
        // coming.
        for (int i = 0; i < 2000 && source.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(source.waiting(), 1);
    }
    ASSERT_EQ(source.waiting(), 0);  // no thread left blocked in the source
    source.push({"add", "/dev/mmcblk1", "mmcblk1", "/devices/mmc/block/mmcblk1", "block", "disk"});
    // Gives a thread that had survived time to pick up the event; the counter could otherwise be
    // read too early to notice it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 0);
}

TEST(BlockDeviceMonitor, TheDeviceSourceEndsItsWaitWhenToldFromAnotherThread) {
    LibudevEventSource source;
    // Where the netlink source cannot be opened, as in some containers, the test is skipped rather
    // than failed.
    if (auto error = source.open()) GTEST_SKIP() << "no udev netlink source here: " << *error;
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        // Real device events may arrive meanwhile, so they are read and dropped until next()
        // returns nothing, which marks the end.
        while (source.next()) {
        }
        ended = true;
    });
    // Makes it likely, not certain, that the waiter is already blocked. The result holds either
    // way, because an ended source stays ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    source.end();
    // This is the real check: if end() did not wake the waiter, the join would hang.
    waiter.join();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(source.next());  // and stays ended
}

TEST_F(Card, AddAndRemoveEventsThroughTheMonitorMountAndUnmountTheCard) {
    formatted("monitor passphrase");
    QueuedEventSource source;
    // The handler runs on the monitor's thread, so the test leaves the card service alone until
    // waitDone has returned.
    Monitor monitor(source, [this](const BlockDeviceEvent& e) { sdcard.UdevEventHandler(e); });
    ASSERT_FALSE(monitor.Start());
    source.push({"remove", "/dev/mmcblk1", "mmcblk1", "/devices/mmc/block/mmcblk1", "block", "disk"});
    source.push({"add", "/dev/mmcblk1", "mmcblk1", "/devices/mmc/block/mmcblk1", "block", "disk"});
    source.end();
    ASSERT_TRUE(monitor.waitDone(std::chrono::seconds(60)));
    const Calls calls = root.calls();
    // Gives the position of a command's first occurrence, or calls.size() if it never ran. A
    // missing umount thus fails the comparison below, and a missing luksOpen shows in the mount
    // check after it.
    const auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
    EXPECT_LT(at("umount /mnt/sdcard"), at("cryptsetup luksOpen /dev/mmcblk1 sdcard -"));
    EXPECT_TRUE(IsMountedAndBtrfs(files, "/mnt/sdcard"));
    EXPECT_EQ(root.unit(), "active");
}

}  // namespace
}  // namespace appwarden::test
