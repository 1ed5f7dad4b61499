/*
 * Splits a firmware update into preparing the upload, installing the uploaded file, polling a
 * progress figure and committing; failures come back as false, or as a number from a cancel, so
 * callers must check each answer.
 */
#pragma once

#include <string>

namespace veltra::qevo {

struct FirmwareInfo {
    std::string version;
    std::string buildDate;
};

// The firmware-update mechanism of the image. No operation throws.
class IFirmwareService {
public:
    virtual ~IFirmwareService() = default;
    virtual std::string getFirmwareId() = 0;
    virtual std::string getDescription() = 0;
    virtual FirmwareInfo getFirmwareInfo() = 0;
    virtual std::string getUpdateFilePath() = 0;
    virtual bool prepareUpload() = 0;
    virtual bool updateFileExists() = 0;
    virtual bool installUpdate() = 0;
    // 2: not supported.
    virtual int cancelInstall() = 0;
    virtual int getProgress() = 0;
    virtual bool commitUpdate() = 0;
};

}  // namespace veltra::qevo
