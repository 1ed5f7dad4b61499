#pragma once

// The encrypted SD card: one LUKS volume over the whole card, mapped as
// "sdcard", holding btrfs mounted on the mount point and owned by the engine's
// user. Every disk step runs through "sudo -n"; the volume key only ever
// travels on standard input. Lock order: this lock, engine switch, store.

#include "appwarden/Config.h"
#include "appwarden/DockerService.h"
#include "appwarden/Utils.h"
#include "appwarden/JsonFileDb.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace appwarden {

struct SdCardInfoResponse {
    bool Mounted = false;
    std::uint64_t Capacity = 0;
    std::uint64_t Used = 0;
    bool IsLuks = false;
    bool DeviceExist = false;
};
std::string toJson(const SdCardInfoResponse& info);

enum class BlockDeviceAction { Other = 0, Add = 1, Remove = 2 };

struct BlockDeviceEvent {
    BlockDeviceAction EventAction = BlockDeviceAction::Other;
    std::string DeviceNode;
    std::string SysName;
    std::string Subsystem;
    std::string DeviceType;
};
std::string describe(const BlockDeviceEvent& event);

// The error text that stands for an exit status of cryptsetup.
std::string luksCode2Message(int status);

// UpdatePassphrase's answer to a passphrase that does not open the card in the slot.
extern const std::string kPassphraseDoesNotOpenTheCard;

class SDCardService {
public:
    SDCardService(PassphraseRepo& db, const SDCardConfig& config, CmdRunner& runner, const FileSystem& fs,
                  Docker& docker)
        : db_(db), config_(config), runner_(runner), fs_(fs), docker_(docker) {}

    SdCardInfoResponse GetInfo();
    std::string GetPassphrase() const { return db_.GetPassphrase(); }
    // With a LUKS card in the slot, a passphrase that does not open it is
    // refused (kPassphraseDoesNotOpenTheCard) and nothing changes; without one
    // it is stored, to be tried on the next card.
    skeleton::Error UpdatePassphrase(const std::string& passphrase);
    skeleton::Error Format(const std::string& passphrase);
    skeleton::Error SoftEject();
    bool VerifyCryptStatus();
    skeleton::Error AttemptReinit();
    void UdevEventHandler(const BlockDeviceEvent& event);

private:
    struct CryptStatus {
        std::string cryptType = "n/a";
        std::string cryptDevice = "(null)";
        std::string mode = "read";
    };

    skeleton::Error attemptReinit();
    skeleton::Error umount();
    skeleton::Error close();
    skeleton::Error mkfs(const std::string& target);
    skeleton::Error luksFormatDevice(const std::string& key);
    skeleton::Error open(const std::string& key);
    skeleton::Error testKey(const std::string& key);
    skeleton::Error mount();
    // `notRun`, when given, gets why cryptsetup could not be asked (the answer is then unknown).
    bool isLuksDevice(skeleton::Error* notRun = nullptr);
    skeleton::Error getCryptStatus(CryptStatus& status);
    void engineOff();
    skeleton::Error storeFormattedPassphrase(const std::string& passphrase);
    // Anything mounted on `path`, of any type.
    bool mountedAt(const std::string& path) const;

    PassphraseRepo& db_;
    const SDCardConfig& config_;
    CmdRunner& runner_;
    const FileSystem& fs_;
    Docker& docker_;
    bool ejected_ = false;
    std::mutex mu_;
};

}  // namespace appwarden
