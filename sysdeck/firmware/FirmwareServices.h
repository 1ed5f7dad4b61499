#pragma once

#include "sysdeck/firmware/IFirmwareService.h"
#include "sysdeck/settings/ServiceUtilities.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace veltra::qevo {

// Where an uploaded update waits for its installer (below the system root).
inline const std::string kRaucUpdateDirectory = "/data/update";
inline const std::string kRaucBundleFileName = "update.raucb";
inline const std::string kMenderUpdateDirectory = "/data/update";
inline const std::string kMenderArtifactFileName = "update.mender";

// The image offers no known update mechanism: the firmware is listed with
// sysdeck's own version, and every upload or install fails.
class FirmwareServiceNoop : public IFirmwareService {
public:
    FirmwareServiceNoop();
    explicit FirmwareServiceNoop(std::shared_ptr<IServiceUtilities> utilities);

    std::string getFirmwareId() override { return "noop"; }
    std::string getDescription() override { return "QEVO noop firmware (does nothing)"; }
    FirmwareInfo getFirmwareInfo() override;
    std::string getUpdateFilePath() override;
    bool prepareUpload() override { return false; }
    bool updateFileExists() override { return false; }
    bool installUpdate() override { return false; }
    int cancelInstall() override { return 2; }
    int getProgress() override { return 0; }
    bool commitUpdate() override { return true; }

private:
    std::shared_ptr<IServiceUtilities> utilities_;
    FirmwareInfo info_;
};

// The firmware record an image's information file states (a JSON object with
// the version under `versionKey` and "buildDate"); empty fields when the file is
// absent, and what was read before a fault when it is damaged.
FirmwareInfo readFirmwareInfo(IServiceUtilities& utilities, const std::string& path, const char* versionKey);

// Percentages an installer prints at the end of a line of its error stream
// ("... 37%"), read per line whatever chunks the pipe delivers, and kept within
// 0 to 100.
class PercentLines {
public:
    // The newest figure the text so far ends a line (or the open line) with.
    std::optional<int> feed(std::string_view chunk);

private:
    std::optional<int> figureOf(const std::string& line) const;
    std::string line_;
};

// The RAUC-managed A/B image of the Yocto system: installing marks the booted
// slot bad, so the next boot uses the other one.
class FirmwareServiceRauc : public IFirmwareService {
public:
    FirmwareServiceRauc();
    explicit FirmwareServiceRauc(std::shared_ptr<IServiceUtilities> utilities);

    std::string getFirmwareId() override { return "qevo"; }
    std::string getDescription() override { return "QEVO v1 rauc firmware"; }
    FirmwareInfo getFirmwareInfo() override;
    std::string getUpdateFilePath() override;
    bool prepareUpload() override;
    bool updateFileExists() override;
    bool installUpdate() override;
    int cancelInstall() override { return 2; }
    int getProgress() override { return progress_.load(); }
    bool commitUpdate() override { return true; }

private:
    std::shared_ptr<IServiceUtilities> utilities_;
    std::atomic<int> progress_{0};
};

// Images with Mender's update client: install with progress, cancel, roll-back
// after a failed install, commit at the next start.
class FirmwareServiceMender : public IFirmwareService {
public:
    FirmwareServiceMender();
    explicit FirmwareServiceMender(std::shared_ptr<IServiceUtilities> utilities);

    std::string getFirmwareId() override { return "ovi"; }
    std::string getDescription() override { return "QEVO v2 mender firmware"; }
    FirmwareInfo getFirmwareInfo() override;
    std::string getUpdateFilePath() override { return updateFilePath_; }
    bool prepareUpload() override;
    bool updateFileExists() override;
    bool installUpdate() override;
    int cancelInstall() override;
    int getProgress() override { return progress_.load(); }
    bool commitUpdate() override;

    // How long an install may run before it is stopped and counted as failed.
    static constexpr int kInstallTimeoutSeconds = 600;

private:
    std::shared_ptr<IServiceUtilities> utilities_;
    std::atomic<int> progress_{0};
    // The running installer's process group, 0 when none runs. A cancel
    // reads it and signals the group under the lock, so it never takes a
    // group that has just ended for a failure.
    std::mutex installerMutex_;
    pid_t installer_ = 0;
    const std::string updateFilePath_;
    const std::string rollbackCommand_;
};

}  // namespace veltra::qevo
