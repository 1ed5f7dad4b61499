#pragma once

#include "common/http/Json.h"
#include "sysdeck/api/ApiController.h"
#include "sysdeck/firmware/IFirmwareService.h"

#include <memory>
#include <mutex>

namespace veltra::qevo {

struct FirmwareDescriptionDto {
    static constexpr std::string_view typeName = "FirmwareDescriptionDto";
    http::Nullable<std::string> firmwareId;
    http::Nullable<std::string> description;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("firmwareId", self.firmwareId);
        visit("description", self.description);
    }
};

struct FirmwareInfoDto {
    static constexpr std::string_view typeName = "FirmwareInfoDto";
    http::Nullable<std::string> firmwareVersion;
    http::Nullable<std::string> buildDate;
    http::Nullable<bool> rebootNecessary;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("firmwareVersion", self.firmwareVersion);
        visit("buildDate", self.buildDate);
        visit("rebootNecessary", self.rebootNecessary);
    }
};

struct FirmwareReturnDto {
    static constexpr std::string_view typeName = "FirmwareReturnDto";
    http::Nullable<bool> isRebootNecessary;
    http::Nullable<std::int32_t> progress;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("isRebootNecessary", self.isRebootNecessary);
        visit("progress", self.progress);
    }
};

// The REST face of firmware update: one firmware kind, its version, the
// upload streamed into the back-end's bundle file, the install with its
// progress and cancel. One upload or install runs at a time.
class FirmwareController : public ApiController {
public:
    // The firmware back-end of this image; ends the process when there is none.
    static std::shared_ptr<FirmwareController> createForThisSystem();
    // Commits a pending update once, as every start of the service does.
    explicit FirmwareController(std::shared_ptr<IFirmwareService> firmware);

    void addEndpoints(http::Router& router) override;

    IFirmwareService& firmware() { return *firmware_; }

    // Largest upload taken (the bundle goes to disk, never into memory).
    static constexpr std::size_t kMaxUploadBytes = std::size_t{4} << 30;

private:
    bool isValidFirmwareId(const std::string& id) const { return id == firmware_->getFirmwareId(); }
    http::Response getFirmwareArray();
    http::Response getFirmwareInfo(const std::string& firmwareId);
    http::Response postFirmware(http::Request& request);
    http::Response installFirmware(const std::string& firmwareId, const std::string& role);
    http::Response getInstallFirmware(const std::string& firmwareId);
    http::Response cancelInstallFirmware(const std::string& firmwareId, const std::string& role);

    std::shared_ptr<IFirmwareService> firmware_;
    std::mutex firmwareMutex_;  // only ever try-locked
};

}  // namespace veltra::qevo
