#pragma once

#include "sysdeck/api/IFirmwareService.h"
#include "sysdeck/settings/ServiceUtilities.h"

#include <memory>

namespace veltra::qevo {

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

// Stands in for an update mechanism not built yet: it identifies itself, logs
// every other call and answers the failure values.
class PlaceholderFirmwareService : public IFirmwareService {
public:
    PlaceholderFirmwareService(std::string name, std::string firmwareId, std::string updateFilePath);

    std::string getFirmwareId() override { return firmwareId_; }
    std::string getDescription() override;
    FirmwareInfo getFirmwareInfo() override;
    std::string getUpdateFilePath() override { return updateFilePath_; }
    bool prepareUpload() override;
    bool updateFileExists() override;
    bool installUpdate() override;
    int cancelInstall() override;
    int getProgress() override;
    bool commitUpdate() override;

    const std::string& name() const { return name_; }

private:
    void notBuilt(const char* operation) const;

    std::string name_;
    std::string firmwareId_;
    std::string updateFilePath_;
};

// The RAUC-managed A/B image of the Yocto system.
class FirmwareServiceRauc : public PlaceholderFirmwareService {
public:
    FirmwareServiceRauc();
};

// Images with Mender's update client.
class FirmwareServiceMender : public PlaceholderFirmwareService {
public:
    FirmwareServiceMender();
};

}  // namespace veltra::qevo
