/*
 * Describes the JSON bodies that the time endpoints read and answer with. Each type pairs nullable
 * members with a fields template that names them for a visitor, so the JSON keys are set there.
 * Clock time, reading the configuration and writing it have separate types; the configuration
 * types nest an NTP part beside the zone. A null member means absent, which the handlers tell
 * apart from empty.
 */
#pragma once

#include "common/http/Json.h"

#include <string>

namespace veltra::qevo {

struct SystemTimeDto {
    static constexpr std::string_view typeName = "SystemTimeDto";
    http::Nullable<std::string> time;
    // Self deduces as const or non-const, so one list can serve both writing a DTO out and filling
    // one in.
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("time", self.time);
    }
};

struct NtpSettingsGetDto {
    static constexpr std::string_view typeName = "NtpSettingsGetDto";
    http::Nullable<bool> isEnabled;
    http::Nullable<bool> isSyncing;
    http::Nullable<http::List<std::string>> servers;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("isEnabled", self.isEnabled);
        visit("isSyncing", self.isSyncing);
        visit("servers", self.servers);
    }
};

struct TimeConfigGetDto {
    static constexpr std::string_view typeName = "TimeConfigGetDto";
    http::Nullable<NtpSettingsGetDto> ntpServer;
    http::Nullable<std::string> timezone;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("ntpServer", self.ntpServer);
        visit("timezone", self.timezone);
    }
};

// Has no isSyncing: that state is reported by the service and is not part of a request.
struct NtpSettingsPutDto {
    static constexpr std::string_view typeName = "NtpSettingsPutDto";
    http::Nullable<bool> isEnabled;
    http::Nullable<http::List<std::string>> servers;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("isEnabled", self.isEnabled);
        visit("servers", self.servers);
    }
};

struct TimeConfigPutDto {
    static constexpr std::string_view typeName = "TimeConfigPutDto";
    http::Nullable<NtpSettingsPutDto> ntpServer;
    http::Nullable<std::string> timezone;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("ntpServer", self.ntpServer);
        visit("timezone", self.timezone);
    }
};

}  // namespace veltra::qevo
