#include "sysdeck/api/NetworkEndpoints.h"

#include "sysdeck/api/ControllerSupport.h"
#include "sysdeck/api/ErrorTable.h"
#include "sysdeck/api/NetworkDtos.h"
#include "sysdeck/api/Routes.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <variant>

namespace veltra::qevo {

namespace {

constexpr std::int32_t kInternalError = 1101;
constexpr std::int32_t kValueInvalid = 1202;
// Answered for missing request parts, an unknown ipConfiguration word and a bridge request with
// more than one entry.
constexpr std::int32_t kIncomplete = 1207;

// Copies what current and default records are both reported with; macAddress and dnsServer stay
// unset for the caller to add, since the two uses differ there.
NetConfigurationDto toDto(const DefaultNetConfig& record) {
    NetConfigurationDto dto;
    dto.interfaceName = record.name;
    dto.ipConfiguration = std::string(netConfModeWord(record.ipConf));
    dto.ipAddress = record.address;
    dto.subnetMask = record.netmask;
    dto.standardGateway = record.gateway;
    return dto;
}

DnsConfigurationDto dnsDto(DNSMode mode, const std::vector<std::string>& servers) {
    DnsConfigurationDto dto;
    dto.configuration = std::string(dnsModeWord(mode));
    dto.server = http::List<std::string>(servers.begin(), servers.end());
    return dto;
}

// Builds the answer of both read routes. The slim form leaves ethIpv4Default and interfaces unset.
// With eth0 and eth1 present, ethIpv4 gets two entries in back-end order, and the full form also
// lists both names.
http::Response getNetConfigHelper(ISettingsService& settings, bool slim) {
    const auto start = std::chrono::steady_clock::now();
    NetConfigsDto answer;
    // Must hold a list before the loop below dereferences it; it also makes a device without
    // interfaces answer an empty list.
    answer.ethIpv4 = http::List<NetConfigurationDto>();
    http::List<std::string> names;
    spdlog::info("SettingsController::getNetConfigHelper({}) begin.", slim);

    const std::vector<DefaultNetConfig> current = settings.getNetInterfaceInfo();
    for (const DefaultNetConfig& record : current) {
        spdlog::info("retrieved -> IFace-Name: {}  conf: {}  Address: {}  Gateway: {}", record.name,
                     netConfModeName(record.ipConf), record.address, record.gateway);
        names.emplace_back(record.name);
    }
    for (const DefaultNetConfig& record : current) {
        NetConfigurationDto dto = toDto(record);
        dto.macAddress = record.macAddress;
        dto.dnsServer = dnsDto(record.dnsMode, settings.getDnsServers(record.name));
        answer.ethIpv4->emplace_back(std::move(dto));
    }
    if (!slim) {
        answer.ethIpv4Default = http::List<NetConfigurationDto>();
        for (const DefaultNetConfig& record : settings.getDefaultNetConfigs()) {
            NetConfigurationDto dto = toDto(record);
            dto.dnsServer = dnsDto(record.dnsMode, {});
            answer.ethIpv4Default->emplace_back(std::move(dto));
        }
        answer.interfaces = std::move(names);
    }

    std::map<std::string, std::vector<std::string>> bridges;
    // A failed bridge query discards everything gathered so far: the client gets an error and not
    // an answer with a guessed bridge flag.
    if (!settings.getBridgeInterfaces(bridges)) {
        return createErrorResponse(kInternalError);
    }
    answer.enableBridge = false;
    for (const auto& [bridge, members] : bridges) {
        // A bridge counts only from two members on: br0 with eth0 alone leaves enableBridge false,
        // br0 with eth0 and eth1 sets it true. The first such bridge in name order settles it, so
        // the loop stops there.
        if (members.size() >= 2) {
            std::string joined;
            for (const std::string& member : members) {
                joined += member + " ";
            }
            spdlog::info("getNetConfig() - Iface {} is bridging {}", bridge, joined);
            answer.enableBridge = true;
            break;
        }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    spdlog::info("SettingsController::getNetConfig() took {} microseconds.", elapsed.count() / 1000);
    return jsonAnswer(answer);
}

// The match is exact and case-sensitive: "DHCP" gives DHCPCLIENT, while "dhcp" gives nullopt,
// which toRecord turns into an error answer.
std::optional<NetConfMode> modeOfWord(const std::string& word) {
    if (word == "MANUAL") return MANUAL;
    if (word == "DHCP") return DHCPCLIENT;
    if (word == "DHCPSERVER") return DHCPSERVER;
    return std::nullopt;
}

// Takes the word by value to upper-case its own copy, so "Manual" and "MANUAL" both give CUSTOM.
// Unlike modeOfWord it has no failure result: an unknown word means OFF.
DNSMode dnsModeOfWord(std::string word) {
    // std::toupper is undefined for negative values other than EOF, so the lambda takes each
    // character as unsigned char.
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (word == "AUTOMATIC") return AUTOMATIC;
    if (word == "MANUAL") return CUSTOM;
    return OFF;
}

// The record of one request entry, or the error answer that ends the request.
std::variant<NetInterfaceConfig, http::Response> toRecord(const http::Nullable<NetConfigurationDto>& element,
                                                         const DefaultNetConfig& fallback) {
    if (!element || !element->interfaceName || !element->ipConfiguration) {
        spdlog::warn("IP configuration entry without 'name' or 'ipConfiguration'! Skipping...");
        return createErrorResponse(kIncomplete);
    }
    const NetConfigurationDto& entry = *element;
    const std::optional<NetConfMode> mode = modeOfWord(*entry.ipConfiguration);
    if (!mode) {
        spdlog::warn("IP configuration property '{}' invalid! Skipping...", *entry.ipConfiguration);
        return createErrorResponse(kIncomplete);
    }
    NetInterfaceConfig record;
    record.ipConf = *mode;
    // OFF stands unless the entry brings a DNS configuration word; a server list alone fills
    // record.dns without changing the mode.
    record.dnsMode = OFF;
    record.name = *entry.interfaceName;
    if (entry.dnsServer) {
        if (entry.dnsServer->configuration) {
            record.dnsMode = dnsModeOfWord(*entry.dnsServer->configuration);
        }
        if (entry.dnsServer->server) {
            for (const auto& server : *entry.dnsServer->server) {
                if (!server) {
                    // A null server leaves by exception and not through the variant, so
                    // postNetConfig does not turn it into kIncomplete and no record is written.
                    throw std::runtime_error("null entry in the DNS server list");
                }
                record.dns.push_back(*server);
            }
        }
    }
    switch (record.ipConf) {
        case MANUAL:
            if (!entry.ipAddress || !entry.subnetMask) {
                spdlog::warn("'MANUAL' IP configuration for {} without 'ipAddress', 'subnetMask' or "
                             "'standardGateway'! Skipping...",
                             record.name);
                return createErrorResponse(kIncomplete);
            }
            record.address = *entry.ipAddress;
            record.netmask = *entry.subnetMask;
            // The gateway is optional in this mode: left out, it becomes an empty string and the
            // entry is still accepted.
            record.gateway = entry.standardGateway.value_or("");
            break;
        case DHCPCLIENT:
            // Each missing value is replaced on its own. An entry with only ipAddress keeps that
            // address and takes netmask and gateway from the fallback.
            record.address = entry.ipAddress.value_or(fallback.address);
            record.netmask = entry.subnetMask.value_or(fallback.netmask);
            record.gateway = entry.standardGateway.value_or(fallback.gateway);
            break;
        // Only DHCPSERVER gets here, as modeOfWord yields no fourth mode. A standardGateway in the
        // entry is not copied.
        default:
            if (!entry.ipAddress || !entry.subnetMask) {
                spdlog::warn("'DHCPSERVER' IP configuration for {} without 'ipAddress' or 'subnetMask'! Skipping...",
                             record.name);
                return createErrorResponse(kIncomplete);
            }
            record.address = *entry.ipAddress;
            record.netmask = *entry.subnetMask;
            // Overrides a mode that was set from dnsServer above.
            record.dnsMode = OFF;
            break;
    }
    return record;
}

http::Response postNetConfig(ISettingsService& settings, const NetConfigsDto& dto, const std::string& role) {
    if (auto refused = checkRole(role, {kRoleAdmin})) {
        return *refused;
    }
    logRequestDto("POST netConfig = '{}'", dto);
    if (!dto.ethIpv4) {
        spdlog::warn("No ethIpv4 entry in payload");
        return createErrorResponse(kIncomplete);
    }
    if (dto.ethIpv4->empty()) {
        spdlog::warn("Empty ethIpv4-entry in payload!");
        return createErrorResponse(kIncomplete);
    }
    const std::vector<DefaultNetConfig> defaults = settings.getDefaultNetConfigs();
    const DefaultNetConfig fallback = defaults.empty() ? DefaultNetConfig{} : defaults.front();
    std::vector<NetInterfaceConfig> records;
    for (const auto& element : *dto.ethIpv4) {
        auto converted = toRecord(element, fallback);
        if (auto* refused = std::get_if<http::Response>(&converted)) {
            return *refused;
        }
        records.push_back(std::get<NetInterfaceConfig>(std::move(converted)));
    }
    if (dto.enableBridge.value_or(false)) {
        if (records.size() != 1) {
            spdlog::warn("Expecting exactly one iface config when bridge is enabled");
            return createErrorResponse(kIncomplete);
        }
        spdlog::info("Bridge enabled on {}", records.front().name);
        records.front().bridgeEnabled = true;
    }
    // Every record is judged before the first is written, so a refused one
    // leaves the others unwritten too; only a failing write can leave a part.
    for (const NetInterfaceConfig& record : records) {
        if (!settings.isSettableNetInfo(record.name, record)) {
            spdlog::warn("setSystemdNetInfo() failed for iface: {} !", record.name);
            return createErrorResponse(kValueInvalid);
        }
    }
    for (const NetInterfaceConfig& record : records) {
        if (!settings.setSystemdNetInfo(record.name, record)) {
            spdlog::warn("setSystemdNetInfo() failed for iface: {} !", record.name);
            return createErrorResponse(kValueInvalid);
        }
    }
    return http::Response::noContent();
}

// Fixed texts, not written by the object mapper.
http::Response postPing(ISettingsService& settings, const PingRequestDto& dto, const std::string& role) {
    if (auto refused = checkRole(role, {kRoleAdmin})) {
        return *refused;
    }
    logRequestDto("POST ping request = '{}'", dto);
    if (!dto.url || dto.url->empty() || !dto.interfaceName || dto.interfaceName->empty()) {
        return createErrorResponse(kIncomplete);
    }
    // Three outcomes are told apart: 0 becomes status 200, -1 becomes 400 for a bad host or
    // interface name, and any other value, such as 1 or 2, becomes 404.
    const int result = settings.ping(*dto.url, *dto.interfaceName);
    if (result == 0) {
        return http::Response::json(200, R"({"message": "success "})");
    }
    if (result == -1) {
        return http::Response::json(400, R"({"message": "bad request: invalid host or interfaceName"})");
    }
    return http::Response::json(404, R"({"message": "not found"})");
}

}  // namespace

void addNetworkEndpoints(http::Router& router, std::shared_ptr<ISettingsService> settings) {
    router.add("GET", routes::kNetwork, "getNetConfig",
               [settings](http::Request&) { return getNetConfigHelper(*settings, false); });
    router.add("GET", routes::kNetworkConfiguration, "getNetConfigSlim",
               [settings](http::Request&) { return getNetConfigHelper(*settings, true); });
    router.add("PUT", routes::kNetworkConfiguration, "postNetConfig",
               withBodyAndRole<NetConfigsDto>("netConfig", [settings](NetConfigsDto dto, const std::string& role) {
                   return postNetConfig(*settings, dto, role);
               }), http::kJsonBody);
    router.add("POST", routes::kNetworkStore, "postNetConfigStore", withRole([settings](const std::string& role) {
                   if (auto refused = checkRole(role, {kRoleAdmin})) {
                       return *refused;
                   }
                   if (!settings->finalizeNetConfig()) {
                       spdlog::error("Could not finalize network configuration!");
                       return createErrorResponse(kInternalError);
                   }
                   return http::Response::noContent();
               }), http::kJsonBody);
    router.add("POST", routes::kPing, "postPing",
               withBodyAndRole<PingRequestDto>("pingRequestDto",
                                               [settings](PingRequestDto dto, const std::string& role) {
                                                   return postPing(*settings, dto, role);
                                               }), http::kJsonBody);
}

}  // namespace veltra::qevo
