#include "sysdeck/api/SystemEndpoints.h"

#include "common/http/Json.h"
#include "sysdeck/api/ControllerSupport.h"
#include "sysdeck/api/ErrorTable.h"
#include "sysdeck/api/Routes.h"

namespace veltra::qevo {
namespace {

constexpr std::int32_t kInternalError = 1101;
// Answered when the back-end does not accept the new host name, whereas kHostNameMissing is
// decided here before the back-end is asked.
constexpr std::int32_t kHostNameRefused = 1202;
constexpr std::int32_t kHostNameMissing = 1207;

struct GetRebootDto {
    static constexpr std::string_view typeName = "GetRebootDto";
    http::Nullable<bool> isRebootRequested;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("isRebootRequested", self.isRebootRequested);
    }
};

struct GetShutdownDto {
    static constexpr std::string_view typeName = "GetShutdownDto";
    http::Nullable<bool> isShutdownRequested;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("isShutdownRequested", self.isShutdownRequested);
    }
};

struct GetStatusDto {
    static constexpr std::string_view typeName = "GetStatusDto";
    template <class Self, class Visit>
    static void fields(Self&, Visit&&) {}
};

// Shared by the GET answer and the PUT body. The GET fills it by position, so hostName, contact
// and location must keep this order.
struct SysInfoDto {
    static constexpr std::string_view typeName = "SysInfoDto";
    http::Nullable<std::string> hostName, contact, location;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("hostName", self.hostName);
        visit("contact", self.contact);
        visit("location", self.location);
    }
};

// The members share one type and getIdentification fills them by position: one moved or inserted
// here would still compile while the values land under the wrong names.
struct DeviceIdentificationDto {
    static constexpr std::string_view typeName = "DeviceIdentificationDto";
    http::Nullable<std::string> vendorName, vendorUrl, productName, productId, productInstanceUri, deviceClass,
        serialNumber, hardwareRevision, firmwareRevision, hostName;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("vendorName", self.vendorName);
        visit("vendorUrl", self.vendorUrl);
        visit("productName", self.productName);
        visit("productId", self.productId);
        visit("productInstanceUri", self.productInstanceUri);
        visit("deviceClass", self.deviceClass);
        visit("serialNumber", self.serialNumber);
        visit("hardwareRevision", self.hardwareRevision);
        visit("firmwareRevision", self.firmwareRevision);
        visit("hostName", self.hostName);
    }
};

// Reboot and shutdown also accept EXPERT; a back-end that cannot start the
// delayed command is answered like a refused role.
http::Handler powerAction(std::shared_ptr<ISettingsService> settings, bool (ISettingsService::*action)()) {
    // The handler keeps its own shared pointer to the back-end. The action is a pointer to an
    // interface method, which lets reboot and shutdown share this code.
    return withRole([settings, action](const std::string& role) {
        if (auto refused = checkRole(role, {kRoleAdmin, kRoleExpert})) return *refused;
        // The parentheses around the member access are needed because .* binds more weakly than
        // the call.
        if (!((*settings).*action)()) return createErrorResponse(kPermissionDenied);
        return http::Response::noContent();
    });
}

}  // namespace

void addPowerEndpoints(http::Router& router, std::shared_ptr<ISettingsService> settings) {
    router.add("GET", routes::kReboot, "getReboot", [](http::Request&) { return jsonAnswer(GetRebootDto{false}); });
    router.add("POST", routes::kReboot, "postReboot", powerAction(settings, &ISettingsService::reboot), http::kJsonBody);
    router.add("GET", routes::kShutdown, "getShutdown",
               [](http::Request&) { return jsonAnswer(GetShutdownDto{false}); });
    router.add("POST", routes::kShutdown, "postShutdown", powerAction(settings, &ISettingsService::shutdown), http::kJsonBody);
    router.add("GET", routes::kStatus, "getStatus", [](http::Request&) { return jsonAnswer(GetStatusDto{}); });
}

void addIdentificationEndpoints(http::Router& router, std::shared_ptr<ISettingsService> settings) {
    router.add("GET", routes::kIdentification, "getIdentification", [settings](http::Request&) {
        const DeviceIdentity id = settings->getDeviceIdentification();
        const SysInfo info = settings->getSysInfo();
        return jsonAnswer(DeviceIdentificationDto{id.vendorName, id.vendorUrl, id.productName, id.productId,
                                                  id.productInstanceUri, id.deviceClass, id.serialNumber,
                                                  id.hardwareRevision, std::nullopt, info.hostName});
    });
    router.add("GET", routes::kIdentificationConfiguration, "getSysInfo", [settings](http::Request&) {
        const SysInfo info = settings->getSysInfo();
        if (info.hostName.empty()) return createErrorResponse(kInternalError);
        return jsonAnswer(SysInfoDto{info.hostName, info.contact, info.location});
    });
    router.add("PUT", routes::kIdentificationConfiguration, "postSysInfo",
               withBodyAndRole<SysInfoDto>("sysInfoDto", [settings](SysInfoDto dto, const std::string& role) {
                   if (auto refused = checkRole(role, {kRoleAdmin})) return *refused;
                   logRequestDto("POST sysInfo = '{}'", dto);
                   if (!dto.hostName || dto.hostName->empty()) return createErrorResponse(kHostNameMissing);
                   if (!settings->setSysInfo(*dto.hostName)) return createErrorResponse(kHostNameRefused);
                   return http::Response::noContent();
               }), http::kJsonBody);
}

}  // namespace veltra::qevo
