/*
 * Provides firmware back-ends that install nothing. The no-op one reports sysdeck's own build data
 * as its firmware info, while the placeholder base logs a warning and returns a failure or empty
 * value for the operations it lacks. The RAUC and Mender classes only supply the base with a name,
 * an id and a bundle path.
 */
#include "sysdeck/api/FirmwareServices.h"

#include "common/buildinfo/BuildInfo.h"
#include "sysdeck/api/Routes.h"

#include <spdlog/spdlog.h>

namespace veltra::qevo {

FirmwareServiceNoop::FirmwareServiceNoop() : FirmwareServiceNoop(std::make_shared<ServiceUtilities>()) {}

// Version and build time are read once here and returned unchanged from then on.
FirmwareServiceNoop::FirmwareServiceNoop(std::shared_ptr<IServiceUtilities> utilities)
    : utilities_(std::move(utilities)), info_{buildinfo::getVersion(), buildinfo::getBuildTimestamp()} {}

FirmwareInfo FirmwareServiceNoop::getFirmwareInfo() { return info_; }

std::string FirmwareServiceNoop::getUpdateFilePath() {
    // FirmwareController asks for this path only after prepareUpload() succeeded, which it never
    // does here.
    return utilities_->joinPath("/tmp", "unsupported-dummy-update-bundle");
}

PlaceholderFirmwareService::PlaceholderFirmwareService(std::string name, std::string firmwareId,
                                                       std::string updateFilePath)
    : name_(std::move(name)), firmwareId_(std::move(firmwareId)), updateFilePath_(std::move(updateFilePath)) {}

// The operation is passed as text and has to match the calling method, or the log names the wrong
// one.
void PlaceholderFirmwareService::notBuilt(const char* operation) const {
    spdlog::warn("{}::{}() - not available on this build", name_, operation);
}

std::string PlaceholderFirmwareService::getDescription() {
    notBuilt("getDescription");
    return {};
}
FirmwareInfo PlaceholderFirmwareService::getFirmwareInfo() {
    notBuilt("getFirmwareInfo");
    return {};
}
bool PlaceholderFirmwareService::prepareUpload() {
    notBuilt("prepareUpload");
    return false;
}
bool PlaceholderFirmwareService::updateFileExists() {
    notBuilt("updateFileExists");
    return false;
}
bool PlaceholderFirmwareService::installUpdate() {
    notBuilt("installUpdate");
    return false;
}
int PlaceholderFirmwareService::cancelInstall() {
    notBuilt("cancelInstall");
    // FirmwareController turns 2 into the 1103 answer.
    return 2;
}
int PlaceholderFirmwareService::getProgress() {
    notBuilt("getProgress");
    return 0;
}
bool PlaceholderFirmwareService::commitUpdate() {
    notBuilt("commitUpdate");
    // The controller's constructor ignores this result, so a start leaves just the warning in the
    // log.
    return false;
}

FirmwareServiceRauc::FirmwareServiceRauc()
    : PlaceholderFirmwareService("FirmwareServiceRauc", "rauc",
                                 routes::kRaucUpdateDirectory + "/" + routes::kRaucBundleFileName) {}

FirmwareServiceMender::FirmwareServiceMender()
    : PlaceholderFirmwareService("FirmwareServiceMender", "mender",
                                 routes::kMenderUpdateDirectory + "/" + routes::kMenderArtifactFileName) {}

}  // namespace veltra::qevo
