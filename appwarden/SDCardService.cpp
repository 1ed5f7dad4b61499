#include "appwarden/SDCardService.h"

#include "common/text/Trim.h"
#include "services/skeleton/Log.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <regex>
#include <sstream>

namespace appwarden {

namespace log = skeleton::log;

namespace {
const std::string mappingName = "sdcard";
const std::string mappedDevice = "/dev/mapper/" + mappingName;
// This btrfs option lets users without root rights delete subvolumes they own. Format hands the
// mounted tree to the owner below.
const std::string mountOption = "user_subvol_rm_allowed";
const std::string owner = "rootlessdocker";

// No exit code to read: it never started (sudo refused it), or a signal, the
// time-out or a lost status ended it.
bool endedWithoutExitCode(const proc::Result& r) {
    return !r.startError.empty() || r.termSignal != 0 || r.timedOut || r.statusLost;
}

// A cryptsetup step's error: the table's text for its status, or why it could not run.
skeleton::Error luksError(const proc::Result& r) {
    skeleton::Error error = proc::failure(r);
    if (!error || endedWithoutExitCode(r)) {
        return error;  // never started, or ended by a signal: the reason says more than a number
    }
    return luksCode2Message(r.exitStatus);
}
}  // namespace

const std::string kPassphraseDoesNotOpenTheCard =
    "the passphrase does not open the SD card in the slot; the stored passphrase is kept";

// Texts for cryptsetup's exit statuses. SoftEject compares an error with the text for 4, so it has
// to go through this function rather than repeat the words.
std::string luksCode2Message(int status) {
    switch (status) {
    case 1: return "wrong parameters / empty passphrase";
    case 2: return "no permission (bad passphrase)";
    case 3: return "out of memory";
    case 4: return "device not exist";
    case 5: return "device already exists or device is busy";
    default: return fmt::format("unknown cryptsetup error-code {}", status);
    }
}

std::string toJson(const SdCardInfoResponse& info) {
    // The ordered type keeps insertion order; the plain one would sort the keys and put "capacity"
    // first.
    nlohmann::ordered_json j;
    j["mounted"] = info.Mounted;
    j["capacity"] = info.Capacity;
    j["used"] = info.Used;
    j["isLuks"] = info.IsLuks;
    j["deviceExist"] = info.DeviceExist;
    return j.dump();
}

std::string describe(const BlockDeviceEvent& e) {
    return fmt::format("{{EventAction:{} DeviceNode:{} SysName:{} Subsystem:{} DeviceType:{}}}",
                       static_cast<int>(e.EventAction), e.DeviceNode, e.SysName, e.Subsystem, e.DeviceType);
}

skeleton::Error SDCardService::umount() {
    log::info("umount started");
    const proc::Result r = runner_.CombinedOutput("umount", {config_.Mountpoint});
    if (auto error = proc::failure(r)) {
        log::with({log::err(*error)}).error("umount error: {}", r.output);
        return error;
    }
    log::info("umount successful");
    return std::nullopt;
}

skeleton::Error SDCardService::close() {
    log::info("luksClose started");
    const proc::Result r = runner_.CombinedOutput("cryptsetup", {"luksClose", mappingName});
    if (auto error = luksError(r)) {
        log::with({log::err(*error)}).error("luksClose error {}", r.output);
        return error;
    }
    log::info("luksClose successful");
    return std::nullopt;
}

skeleton::Error SDCardService::mkfs(const std::string& target) {
    log::info("mkfs.btrfs {} started", target);
    const proc::Result r = runner_.CombinedOutput("mkfs.btrfs", {target, "-f"});
    if (auto error = proc::failure(r)) {
        log::with({log::err(*error)}).error("mkfs.btrfs error {}", r.output);
        return error;
    }
    log::info("mkfs.btrfs successful");
    return std::nullopt;
}

skeleton::Error SDCardService::luksFormatDevice(const std::string& key) {
    log::info("luksFormatDevice started");
    const proc::Result r =
        runner_.CombinedOutputWithStdin(key, "cryptsetup", {"luksFormat", config_.MMCDevice, "-"});
    if (auto error = luksError(r)) {
        log::with({log::err(*error)}).error("luksFormatDevice error {}.", r.output);
        return error;
    }
    log::info("luksFormatDevice successful");
    return std::nullopt;
}

skeleton::Error SDCardService::open(const std::string& key) {
    log::info("luksOpen started");
    const proc::Result r = runner_.CombinedOutputWithStdin(key, "cryptsetup",
                                                        {"luksOpen", config_.MMCDevice, mappingName, "-"});
    if (auto error = luksError(r)) {
        log::with({log::err(*error)}).error("luksOpen error {}", r.output);
        return error;
    }
    log::info("luksOpen successful");
    return std::nullopt;
}

// Whether `key` opens the card, without opening it: the mapping, if any, stays as it is.
skeleton::Error SDCardService::testKey(const std::string& key) {
    log::info("luksOpen --test-passphrase started");
    const proc::Result r = runner_.CombinedOutputWithStdin(
        key, "cryptsetup", {"open", "--test-passphrase", "--key-file=-", config_.MMCDevice});
    if (auto error = luksError(r)) {
        log::with({log::err(*error)}).warn("luksOpen --test-passphrase error {}", r.output);
        return error;
    }
    log::info("luksOpen --test-passphrase successful");
    return std::nullopt;
}

skeleton::Error SDCardService::mount() {
    log::info("mount started");
    const proc::Result r = runner_.CombinedOutput("mount", {mappedDevice, config_.Mountpoint, "-o", mountOption});
    if (auto error = proc::failure(r)) {
        log::with({log::err(*error)}).error("mount error: {}", r.output);
        return error;
    }
    log::info("mount successful");
    return std::nullopt;
}

bool SDCardService::isLuksDevice(skeleton::Error* notRun) {
    const proc::Result r = runner_.CombinedOutput("cryptsetup", {"isLuks", config_.MMCDevice});
    if (auto error = luksError(r)) {
        log::with({log::err(*error)}).error("isLuks error {}", r.output);
        if (notRun && endedWithoutExitCode(r)) *notRun = error;
        return false;
    }
    return true;
}

skeleton::Error SDCardService::getCryptStatus(CryptStatus& status) {
    static const std::regex statusLine(R"(^\s*([a-zA-Z]*):\s(.*))");
    const proc::Result r = runner_.CombinedOutput("cryptsetup", {"status", mappingName});
    if (auto error = luksError(r)) {
        log::with({log::err(*error)}).warn("cryptsetup status error {}", r.output);
        return error;
    }
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, statusLine)) {
            continue;
        }
        const std::string value = veltra::text::trimmed(m[2].str());
        if (m[1] == "type") {
            status.cryptType = value;
        } else if (m[1] == "device") {
            status.cryptDevice = value;
        } else if (m[1] == "mode") {
            status.mode = value;
        }
    }
    log::info("GetCryptStatus: {{cryptType:{} cryptDevice:{} mode:{}}}", status.cryptType, status.cryptDevice,
              status.mode);
    return std::nullopt;
}

// Takes no lock, so the udev handler can call it while holding mu_.
bool SDCardService::VerifyCryptStatus() {
    CryptStatus status;
    if (getCryptStatus(status)) {
        return false;
    }
    // The mapping has to be LUKS, lie on the configured device and be writable. A field the output
    // lacked is still empty and fails the test.
    return (status.cryptType == "LUKS1" || status.cryptType == "LUKS2") && status.cryptDevice == config_.MMCDevice &&
           status.mode == "read/write";
}

// A failed stop is just logged and the card work goes on; an engine still using the card then
// shows up as a failing umount.
void SDCardService::engineOff() {
    if (auto error = docker_.SetEnabledInternal(false)) {
        log::with({log::err(*error)}).warn("could not stop docker");
    }
}

// Expects mu_ to be held; AttemptReinit is the entry for callers that do not hold it.
skeleton::Error SDCardService::attemptReinit() {
    engineOff();
    ejected_ = false;
    // Closing follows a successful umount alone, as a mapping with a mounted file system is busy.
    if (!umount()) {
        close();
    }
    // The key is the hash of the stored passphrase, not the passphrase itself.
    if (auto error = open(db_.GetPassphraseHash())) {
        return error;
    }
    mount();
    if (auto error = docker_.SetEnabledInternal(true)) {
        log::with({log::err(*error)}).warn("could not start docker");
        return error;
    }
    return std::nullopt;
}

skeleton::Error SDCardService::AttemptReinit() {
    std::lock_guard lock(mu_);
    return attemptReinit();
}

SdCardInfoResponse SDCardService::GetInfo() {
    std::lock_guard lock(mu_);
    SdCardInfoResponse info;
    std::string existError;
    // A card ejected by request reads like a missing one, all fields at their defaults, even while
    // it is still in the slot.
    if (!fs_.exists(config_.MMCDevice, existError) || ejected_) {
        return info;
    }
    info.IsLuks = isLuksDevice();
    info.Mounted = IsMountedAndBtrfs(fs_, config_.Mountpoint);
    info.DeviceExist = true;
    if (info.Mounted) {
        // Without statistics the card is still reported as mounted, with capacity and used left at
        // their defaults.
        if (auto st = fs_.stats(config_.Mountpoint)) {
            info.Capacity = st->blockSize * st->blocks;
            // With blocks of 4096 bytes, 1000 in total and 250 available, capacity is 4096000 and
            // used is 4096 * 750 = 3072000.
            info.Used = st->blockSize * (st->blocks - st->blocksAvailable);
            log::info("GetCurrentSdCardInfo() returned: {{Mounted:{} Capacity:{} Used:{} IsLuks:{} DeviceExist:{}}}",
                      info.Mounted, info.Capacity, info.Used, info.IsLuks, info.DeviceExist);
        } else {
            log::warn("Could not retrieve stats for mount-point: {}", config_.Mountpoint);
        }
    }
    return info;
}

skeleton::Error SDCardService::UpdatePassphrase(const std::string& passphrase) {
    std::lock_guard lock(mu_);
    // The stored passphrase is the one that opens the card: one that does not
    // would lock the card out at once and lose the one that does. A blank card
    // has no key to try it on, and without a card it is kept for the next one.
    std::string existError;
    if (fs_.exists(config_.MMCDevice, existError)) {
        skeleton::Error notRun;
        const bool luks = isLuksDevice(&notRun);
        skeleton::Error failure = notRun;
        if (luks) failure = testKey(passphraseHash(passphrase));
        if (failure == luksCode2Message(2)) {
            log::warn("passphrase refused: it does not open the SD card");
            return kPassphraseDoesNotOpenTheCard;
        }
        if (failure) return "could not try the passphrase on the SD card: " + *failure;
    }
    if (auto error = db_.SetPassphrase(passphrase)) {
        log::with({log::err(*error)}).warn("Could not store passphrase");
        return error;
    }
    attemptReinit();
    return std::nullopt;
}

skeleton::Error SDCardService::Format(const std::string& passphrase) {
    log::info("Formatting sdcard");
    std::lock_guard lock(mu_);
    engineOff();
    // The stored passphrase is always the one that opens the card. Until
    // luksFormat has written the new header the card keeps its old one, and
    // so does the store; from then on only the new key opens it, so it is
    // stored at once, before anything else can fail.
    const std::string key = passphraseHash(passphrase);
    ejected_ = false;
    umount();
    close();
    auto steps = [&]() -> skeleton::Error {
        if (auto error = mkfs(config_.MMCDevice)) return error;
        if (auto error = luksFormatDevice(key)) return error;
        if (auto error = storeFormattedPassphrase(passphrase)) return error;
        if (auto error = open(key)) return error;
        if (auto error = mkfs(mappedDevice)) return error;
        if (auto error = mount()) return error;
        if (auto error = ChownR(runner_, config_.Mountpoint, owner)) {
            log::with({log::err(*error)}).warn("Failed chown!");
            return error;
        }
        return std::nullopt;
    };
    if (auto error = steps()) {
        // Leave the card closed rather than half set up.
        umount();
        close();
        return error;
    }
    if (auto error = docker_.SetEnabledInternal(true)) {
        log::with({log::err(*error)}).warn("could not start docker");
    }
    return std::nullopt;
}

skeleton::Error SDCardService::storeFormattedPassphrase(const std::string& passphrase) {
    const std::string previous = db_.GetPassphrase();
    auto error = db_.SetPassphrase(passphrase);
    if (!error) return std::nullopt;
    log::with({log::err(*error)}).warn("Could not store passphrase");
    // The card now holds an empty volume under a key the store cannot keep:
    // put the previous key on it, so that the stored passphrase opens it.
    db_.SetPassphrase(previous);  // the store's memory; its file never changed
    if (auto restore = luksFormatDevice(passphraseHash(previous))) {
        log::with({log::err(*restore)}).error("could not give the card back its previous key");
    }
    return error;
}

skeleton::Error SDCardService::SoftEject() {
    std::lock_guard lock(mu_);
    engineOff();
    ejected_ = true;  // whatever the outcome: the card is reported absent until it is used again
    // What the caller asks for is a card that is unmounted and locked; a card
    // already in that state is no failure.
    if (auto error = umount(); error && mountedAt(config_.Mountpoint)) {
        return error;
    }
    if (auto error = close()) {
        CryptStatus status;
        // Status 4 is the one answer that turns a failed close into success. For an open mapping
        // getCryptStatus returns no error, which also differs from that text.
        if (getCryptStatus(status) != luksCode2Message(4)) {  // not known to be inactive: still open
            return error;
        }
    }
    return std::nullopt;
}

bool SDCardService::mountedAt(const std::string& path) const {
    // Captures device and mount point. In "/dev/mapper/sdcard /mnt/sdcard btrfs rw 0 0" the second
    // group is "/mnt/sdcard"; it is compared whole, so "/mnt/sdcard2" does not match.
    static const std::regex mountLine(R"(^(\S*)\s(\S*)\s)");
    const auto table = fs_.readFile("/proc/mounts");
    if (!table) return true;  // cannot tell: not safe to pull
    std::istringstream lines(*table);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, mountLine) && m[2] == path) return true;
    }
    return false;
}

void SDCardService::UdevEventHandler(const BlockDeviceEvent& event) {
    log::trace("udevEventHandlerFunc() received event: {}", describe(event));
    if (event.EventAction == BlockDeviceAction::Other) {
        log::debug("unexpected udev-event received");
        return;
    }
    if (event.DeviceNode != config_.MMCDevice) {
        log::debug("unexpected sysName in udev-event (expected: {}, got: {})", config_.MMCDevice, event.DeviceNode);
        return;
    }
    // Taken after the filters, so events of other devices do not wait for a running format.
    std::lock_guard lock(mu_);
    if (event.EventAction == BlockDeviceAction::Remove) {
        log::info("SDcard ejected!");
        engineOff();
        // A mapping whose file system is still mounted could not be closed, so the handler stops
        // here.
        if (umount()) {
            log::warn("Umount failed.");
            return;
        }
        if (close()) {
            log::warn("Close failed.");
        }
        log::info("Umount and luksClose done");
        return;
    }
    // A card already open as it should be is left alone, so a repeated event does not restart the
    // engine. After a soft eject the mapping is closed, so the next event opens the card and ends
    // its reported absence.
    if (!VerifyCryptStatus()) {
        log::info("SDcard inserted! Attempt reinit...");
        if (auto error = attemptReinit()) {
            log::with({log::err(*error)}).error("Reinit failed.");
        }
    }
}

}  // namespace appwarden
