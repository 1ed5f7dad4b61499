#include "sysdeck/api/TimeEndpoints.h"

#include "sysdeck/api/ControllerSupport.h"
#include "sysdeck/api/ErrorTable.h"
#include "sysdeck/api/Routes.h"
#include "sysdeck/api/TimeDtos.h"

#include <stdexcept>

namespace veltra::qevo {

namespace {

constexpr std::int32_t kInternalError = 1101;
constexpr std::int32_t kActionLocked = 1104;
constexpr std::int32_t kIncomplete = 1207;
constexpr std::int32_t kNotFound = 1301;

http::Response getTime(ISettingsService& settings) {
    const std::string now = settings.getSystemTime();
    if (now.empty()) {
        return createErrorResponse(kInternalError);
    }
    SystemTimeDto dto;
    dto.time = now;
    return jsonAnswer(dto);
}

http::Response putTime(ISettingsService& settings, const SystemTimeDto& dto, const std::string& role) {
    if (auto refused = checkRole(role, {kRoleAdmin})) {
        return *refused;
    }
    logRequestDto("POST time settings = '{}'", dto);
    if (!dto.time || dto.time->empty()) {
        return createErrorResponse(kIncomplete);
    }
    // Setting the clock by hand is refused while NTP is on. This comes after the completeness
    // check, so an empty time gets 1207 even then.
    if (settings.isNtpEnabled()) {
        return createErrorResponse(kActionLocked);
    }
    if (!settings.setSystemTime(*dto.time)) {
        return createErrorResponse(kInternalError);
    }
    return http::Response::noContent();
}

http::Response getTimeConfig(ISettingsService& settings) {
    const std::string zone = settings.getTimezone();
    if (zone.empty()) {
        return createErrorResponse(kInternalError);
    }
    const std::vector<std::string> servers = settings.getNtpServers();
    // An empty list fails the whole answer, zone included, whether NTP is on or off.
    if (servers.empty()) {
        return createErrorResponse(kNotFound);
    }
    NtpSettingsGetDto ntp;
    ntp.isEnabled = settings.isNtpEnabled();
    ntp.isSyncing = settings.isNtpSynchronized();
    ntp.servers = http::List<std::string>(servers.begin(), servers.end());
    TimeConfigGetDto dto;
    dto.ntpServer = std::move(ntp);
    dto.timezone = zone;
    return jsonAnswer(dto);
}

http::Response putTimeConfig(ISettingsService& settings, const TimeConfigPutDto& dto, const std::string& role) {
    if (auto refused = checkRole(role, {kRoleAdmin})) {
        return *refused;
    }
    logRequestDto("PUT timeConfig = '{}'", dto);
    // Every incomplete request is refused before anything changes, also an
    // empty zone beside a valid NTP part.
    if (dto.timezone && dto.timezone->empty()) {
        return createErrorResponse(kIncomplete);
    }
    std::vector<std::string> servers;
    if (!dto.ntpServer) {
        if (!dto.timezone) {
            return createErrorResponse(kIncomplete);
        }
    } else {
        const NtpSettingsPutDto& ntp = *dto.ntpServer;
        if (!ntp.isEnabled || (*ntp.isEnabled && (!ntp.servers || ntp.servers->empty()))) {
            return createErrorResponse(kIncomplete);
        }
        if (*ntp.isEnabled) {
            for (const auto& server : *ntp.servers) {
                if (!server) {
                    throw std::runtime_error("null entry in the NTP server list");
                }
                servers.push_back(*server);
            }
        }
    }
    // The zone is applied last, but judged first: a zone that is refused
    // leaves the NTP settings as they were, so the answer tells the truth
    // about everything the request asked. (The server list is judged by
    // setNtpServers before it writes, and that is the first change.)
    if (dto.timezone && !settings.isSettableTimezone(*dto.timezone)) {
        return createErrorResponse(kInternalError);
    }
    if (dto.ntpServer) {
        if (*dto.ntpServer->isEnabled) {
            if (!settings.setNtpServers(servers, true) || !settings.setNtpEnabled(true)) {
                return createErrorResponse(kInternalError);
            }
        } else if (!settings.setNtpEnabled(false)) {
            return createErrorResponse(kInternalError);
        }
        if (!dto.timezone) {
            return http::Response::noContent();
        }
    }
    if (!settings.setTimezone(*dto.timezone)) {
        return createErrorResponse(kInternalError);
    }
    return http::Response::noContent();
}

}  // namespace

void addTimeEndpoints(http::Router& router, std::shared_ptr<ISettingsService> settings) {
    router.add("GET", routes::kTime, "getTime", [settings](http::Request&) { return getTime(*settings); });
    router.add("PUT", routes::kTime, "putTime",
               withBodyAndRole<SystemTimeDto>("timeDto", [settings](SystemTimeDto dto, const std::string& role) {
                   return putTime(*settings, dto, role);
               }), http::kJsonBody);
    router.add("GET", routes::kTimeConfiguration, "getTimeConfig",
               [settings](http::Request&) { return getTimeConfig(*settings); });
    router.add("PUT", routes::kTimeConfiguration, "putTimeConfig",
               withBodyAndRole<TimeConfigPutDto>("timeConfigDto",
                                                 [settings](TimeConfigPutDto dto, const std::string& role) {
                                                     return putTimeConfig(*settings, dto, role);
                                                 }), http::kJsonBody);
}

}  // namespace veltra::qevo
