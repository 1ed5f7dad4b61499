/*
 * Carries network settings to and from the endpoint code, and ping requests into it. Each struct
 * names its members once in a static fields template; because Self is deduced, one list serves a
 * const object being written and a mutable one being filled. The members are Nullable, so an entry
 * the client left out shows up as unset and the endpoint code decides whether that is an error.
 */
#pragma once

#include "common/http/Json.h"

#include <string>

namespace veltra::qevo {

struct DnsConfigurationDto {
    static constexpr std::string_view typeName = "DnsConfigurationDto";
    http::Nullable<std::string> configuration;
    // List elements can themselves be null, so a reader has to test each server before using it.
    http::Nullable<http::List<std::string>> server;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("configuration", self.configuration);
        visit("server", self.server);
    }
};

struct NetConfigurationDto {
    static constexpr std::string_view typeName = "NetConfigurationDto";
    http::Nullable<std::string> ipConfiguration;
    http::Nullable<std::string> interfaceName;
    http::Nullable<std::string> ipAddress;
    http::Nullable<std::string> subnetMask;
    http::Nullable<std::string> standardGateway;
    // Filled only for the current interfaces; the defaults leave it unset and the PUT handling
    // does not read it.
    http::Nullable<std::string> macAddress;
    http::Nullable<DnsConfigurationDto> dnsServer;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("ipConfiguration", self.ipConfiguration);
        visit("interfaceName", self.interfaceName);
        visit("ipAddress", self.ipAddress);
        visit("subnetMask", self.subnetMask);
        visit("standardGateway", self.standardGateway);
        visit("macAddress", self.macAddress);
        visit("dnsServer", self.dnsServer);
    }
};

struct NetConfigsDto {
    static constexpr std::string_view typeName = "NetConfigsDto";
    http::Nullable<bool> enableBridge;
    http::Nullable<http::List<NetConfigurationDto>> ethIpv4;
    // Stays unset, like interfaces, in the slim answer.
    http::Nullable<http::List<NetConfigurationDto>> ethIpv4Default;
    http::Nullable<http::List<std::string>> interfaces;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("enableBridge", self.enableBridge);
        visit("ethIpv4", self.ethIpv4);
        visit("ethIpv4Default", self.ethIpv4Default);
        visit("interfaces", self.interfaces);
    }
};

struct PingRequestDto {
    static constexpr std::string_view typeName = "PingRequestDto";
    http::Nullable<std::string> url;
    http::Nullable<std::string> interfaceName;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("url", self.url);
        visit("interfaceName", self.interfaceName);
    }
};

}  // namespace veltra::qevo
