#include "sysdeck/settings/SettingsServiceYocto.h"

#include "common/text/Case.h"
#include "sysdeck/settings/BackendConstants.h"
#include "sysdeck/settings/BackendSupport.h"
#include "sysdeck/settings/RouteTable.h"
#include "sysdeck/settings/IniFile.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace veltra::qevo {

namespace {

const std::string kBridge(yocto::kBridgeInterface);
const std::string kSecond(yocto::kSecondInterface);
const std::string kMember(yocto::kBridgeMember);
// Given to each of the two commands in restartNetworkd, so a finalize in which both use it up
// takes 4 + 4 = 8 seconds, with writeMutex held all that time.
constexpr int kNetworkdTimeoutSeconds = 4;
constexpr int kResolvectlTimeoutSeconds = 2;

// Compares prefixes after lower-casing, so "IPv4" and "Yes" count as client mode. An empty value,
// "no" or "ipv6" does not, and getSystemdNetInfo then starts from MANUAL.
bool isDhcpClientValue(const std::string& value) {
    const std::string text = veltra::text::lower(value);
    return text.starts_with("ipv4") || text.starts_with("true") || text.starts_with("yes") || text.starts_with("on");
}

// Puts a space after each server, the last one included; an empty list gives an empty string,
// which is still written as a DNS key.
std::string dnsValue(const std::vector<std::string>& servers) {
    std::string value;
    for (const std::string& server : servers) {
        value += server + " ";
    }
    return value;
}

// The suffix comes after ".network" for a reason: networkd loads only names with that ending, so a
// shadow copy in the unit directory is not picked up as a configuration.
std::string networkFile(std::string_view directory, std::string_view interfaceName, std::string_view suffix) {
    return std::string(directory) + "/10-" + std::string(interfaceName) + ".network" + std::string(suffix);
}

}  // namespace

SettingsServiceYocto::SettingsServiceYocto() { removeLeftovers(); }

SettingsServiceYocto::SettingsServiceYocto(std::shared_ptr<IServiceUtilities> replacement)
    : SettingsBackendBase(std::move(replacement)) {
    removeLeftovers();
}

void SettingsServiceYocto::removeLeftovers() {
    removeLeftoversOfKilledWrites({std::string(yocto::kHostnameFile), std::string(yocto::kHostsFile),
                                   std::string(yocto::kNtpConfFile), std::string(yocto::kTimezoneFile),
                                   std::string(yocto::kNtpOffMarker), shadowFile(kBridge), shadowFile(kSecond),
                                   committedFile(kBridge), committedFile(kSecond)});
    // The zone link of a change that did not end; the zone stays as it was.
    std::error_code error;
    if (utilities->isSymlink(std::string(yocto::kLocaltimeLinkInProgress), error)) {
        utilities->remove(std::string(yocto::kLocaltimeLinkInProgress), error);
    }
}

// getSystemdNetInfo reads this file and not the shadow, so a stored change that has not been
// finalized does not show up in reads.
std::string SettingsServiceYocto::activeFile(std::string_view interfaceName) {
    return networkFile(yocto::kActiveNetworkDirectory, interfaceName, "");
}
// Shares its directory with the committed file and differs from it only by the suffix.
std::string SettingsServiceYocto::shadowFile(std::string_view interfaceName) {
    return networkFile(yocto::kNetworkUnitDirectory, interfaceName, yocto::kShadowSuffix);
}
std::string SettingsServiceYocto::committedFile(std::string_view interfaceName) {
    return networkFile(yocto::kNetworkUnitDirectory, interfaceName, "");
}

// Maps the active file back to a config. Reading and parsing come before the first assignment, so
// a file that fails there leaves `config` as the caller passed it.
bool SettingsServiceYocto::getSystemdNetInfo(const std::string& interfaceName, NetInterfaceConfig& config) {
    const std::string path = activeFile(interfaceName);
    try {
        const IniFile ini = IniFile::parse(utilities->readFile(path));
        config.name = ini.get("Match", "Name");
        // The client or manual choice is provisional: DHCPServer is looked at afterwards and wins
        // if a file sets both keys.
        config.ipConf = isDhcpClientValue(ini.get("Network", "DHCP")) ? DHCPCLIENT : MANUAL;
        if (ini.getBool("Network", "DHCPServer").value_or(false)) {
            config.ipConf = DHCPSERVER;
        }
        // The Bridge key sits in the file of the member, where markBridgeMemberInShadow puts it.
        // On reading, the flag is thus true for the second interface, while a store request
        // carries it on the bridge.
        config.bridgeEnabled = ini.get("Network", "Bridge").starts_with(yocto::kBridgeInterface);
        std::string cidr = ini.get("Network", "Address");
        // writeOwnShadow puts the address under [Network] for manual and client mode but under
        // [Address] for server mode, so both places have to be tried.
        if (cidr.empty()) {
            cidr = ini.get("Address", "Address");
        }
        std::string address;
        std::string netmask;
        // If the value cannot be split, address and netmask keep what the caller had in them.
        if (utilities->splitCidr(cidr, address, netmask)) {
            config.address = address;
            config.netmask = netmask;
        }
        config.gateway = ini.get("Network", "Gateway");
        if (config.ipConf == DHCPSERVER) {
            config.dnsMode = OFF;
            // One empty entry, not an empty list: the size is 1 in server mode.
            config.dns = {""};
        } else if (config.ipConf == DHCPCLIENT && ini.getBool("DHCP", "UseDNS").value_or(true)) {
            // A missing UseDNS counts as true. The servers then come from the resolver, because
            // the file does not hold what a lease delivered; with UseDNS=no the list in the file
            // is the one in force.
            config.dnsMode = AUTOMATIC;
            config.dns = getDnsServers(interfaceName);
        } else {
            config.dnsMode = CUSTOM;
            config.dns = splitString(ini.get("Network", "DNS"), ' ');
        }
        return true;
    } catch (const std::exception& e) {
        spdlog::error("SettingsServiceYocto::getSystemdNetInfo() - Could not open/parse {} Exception: {}", path,
                      e.what());
        return false;
    }
}

// Starts with one entry per interface from the files, then overlays what the kernel reports.
// `files` stays as read, because the loop and the bridge check below need the configured values
// after `entries` has been changed.
std::vector<DefaultNetConfig> SettingsServiceYocto::getNetInterfaceInfo() {
    std::map<std::string, NetInterfaceConfig> files;
    std::map<std::string, DefaultNetConfig> entries;
    for (const std::string& name : {kBridge, kSecond}) {
        NetInterfaceConfig config;
        // The result is ignored on purpose of the list: an interface whose file cannot be read
        // keeps the initial config values and still gets an entry, which the live address can fill
        // in.
        getSystemdNetInfo(name, config);
        const std::string mac = getMacAddress(name);
        spdlog::info("getSystemdNetInfo() -> {}: Match-Name: {}  NetConfMode: {}  DNSMode: {}  Address: {}  Gateway: {}",
                     name, config.name, netConfModeName(config.ipConf), dnsModeName(config.dnsMode), config.address,
                     config.gateway);
        entries[name] = DefaultNetConfig{config.ipConf, config.dnsMode, config.name, config.address,
                                         config.netmask, config.gateway, mac};
        files[name] = std::move(config);
    }

    ifaddrs* addresses = nullptr;
    if (::getifaddrs(&addresses) != 0) {
        spdlog::error("getifaddrs() failed! Error: {}", std::strerror(errno));
        return {};
    }
    for (const ifaddrs* entry = addresses; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may report an interface without an address, and the family check below would
        // dereference the null pointer.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        const std::string name = entry->ifa_name;
        if (name != kBridge && name != kSecond) {
            spdlog::debug("getNetInterfaceInfo() - skipping ifname: {}", name);
            continue;
        }
        // The list has one element per address, so the same interface can turn up several times
        // with other families; only IPv4 is used here.
        if (entry->ifa_addr->sa_family != AF_INET) {
            spdlog::debug("getNetInterfaceInfo() - family of ifname: {} is not AF_INET. Its numeric value is {}", name,
                          entry->ifa_addr->sa_family);
            continue;
        }
        spdlog::debug("getNetInterfaceInfo() - checking ifname: {}", name);
        char host[NI_MAXHOST] = {};
        const int status =
            ::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        if (status != 0) {
            spdlog::error("getnameinfo() failed! Error: {}", ::gai_strerror(status));
            continue;
        }
        const NetInterfaceConfig& file = files[name];
        // In client mode writeOwnShadow also configures a fixed address next to the lease.
        // Skipping it here keeps it from replacing the leased address in the report; if there is
        // no lease, the entry simply keeps the values from the file.
        if (file.ipConf == DHCPCLIENT && file.address == host) {
            spdlog::debug("getNetInterfaceInfo() - skipping: {} for {}", host, name);
            continue;
        }
        DefaultNetConfig& reported = entries[name];
        reported.macAddress = getMacAddress(name);
        reported.address = host;
        // Netmask and gateway from the file belong to the configured address and must not be
        // paired with the live one, so they are emptied before the live values are looked up. If
        // an interface has several IPv4 addresses, the last one not skipped is reported.
        reported.netmask.clear();
        reported.gateway.clear();
        char mask[INET_ADDRSTRLEN] = {};
        const auto* maskAddress = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        if (maskAddress != nullptr && ::inet_ntop(AF_INET, &maskAddress->sin_addr, mask, sizeof mask) != nullptr) {
            reported.netmask = mask;
            std::string gateway;
            std::uint32_t gatewayAddress = 0;
            if (getDefaultGateway(name, gateway, gatewayAddress)) {
                const auto* own = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                // XOR leaves the bits in which the own address and the gateway differ, and the
                // mask keeps those of the network part. With a /24 mask, hosts 5 and 1 of one
                // network give 5 ^ 1 = 4 in the last octet, which is masked to 0, so the gateway
                // stays. A difference in the third octet survives and clears it. gatewayAddress
                // must have the byte order of s_addr for this to work.
                if ((maskAddress->sin_addr.s_addr & (own->sin_addr.s_addr ^ gatewayAddress)) != 0) {
                    gateway.clear();
                }
            }
            reported.gateway = gateway;
        } else {
            spdlog::warn("getNetInterfaceInfo() inet_ntop() failed for {}", name);
        }
        spdlog::info("getNetInterfaceInfo() - adjusted entry for ifname: {}", name);
    }
    ::freeifaddrs(addresses);
    // A bridged second interface is a port of the bridge and is not reported on its own. This uses
    // the flag from its active file, not from a pending store.
    if (files[kSecond].bridgeEnabled) {
        entries.erase(kSecond);
    }
    // The map is walked by key, so entries come out sorted by interface name.
    std::vector<DefaultNetConfig> result;
    for (auto& [name, entry] : entries) {
        result.push_back(std::move(entry));
    }
    return result;
}

// The server address of the second interface appears again as a literal in writeOwnShadow, as the
// DNS value of the [DHCPServer] section; a change here has to be made there too.
std::vector<DefaultNetConfig> SettingsServiceYocto::getDefaultNetConfigs() {
    return {
        DefaultNetConfig{DHCPCLIENT, AUTOMATIC, kBridge, "", "", "", getMacAddress(kBridge)},
        DefaultNetConfig{DHCPSERVER, OFF, kSecond, "192.168.10.1", "255.255.255.0", "", getMacAddress(kSecond)},
    };
}

// Works from the active file of the second interface. `bridges` is emptied first, so it holds
// nothing when that file cannot be read.
bool SettingsServiceYocto::getBridgeInterfaces(std::map<std::string, std::vector<std::string>>& bridges) {
    bridges.clear();
    NetInterfaceConfig second;
    if (!getSystemdNetInfo(kSecond, second)) {
        return false;
    }
    // kMember is listed in either case; only the second interface joins and leaves.
    bridges[kBridge] = second.bridgeEnabled ? std::vector<std::string>{kMember, kSecond}
                                            : std::vector<std::string>{kMember};
    return true;
}

bool SettingsServiceYocto::getDefaultGateway(const std::string& interfaceName, std::string& gateway,
                                             std::uint32_t& gatewayAddress) {
    return readDefaultGateway(*utilities, interfaceName, gateway, gatewayAddress);
}

std::vector<std::string> SettingsServiceYocto::getDnsServers(const std::string& interfaceName) {
    if (interfaceName.empty()) {
        spdlog::warn("getDnsServers() called with an empty interface name");
        return {};
    }
    if (!utilities->isValidInterfaceName(interfaceName)) {
        spdlog::error("getDnsServers() - invalid interface name '{}'", interfaceName);
        return {};
    }
    const std::string command = "resolvectl dns -i " + interfaceName + " --no-pager";
    const ProcessResult result = utilities->execProcess(command, "", kResolvectlTimeoutSeconds);
    if (result.exitStatus != 0) {
        spdlog::error("Calling '{}' failed! Error: {}", command, result.error);
        return {};
    }
    spdlog::info("SettingsServiceYocto::getDnsServers({}) called! resolvectl returned: {}", interfaceName,
                 result.output);
    const std::vector<std::string> parts = splitString(result.output, ':');
    if (parts.size() != 2) {
        spdlog::warn("getDnsServers({}) invalid output from resolvectl: {}", interfaceName, result.output);
        return {};
    }
    const std::string servers = trimmed(parts[1]);
    spdlog::info("SettingsServiceYocto::getDnsServers({}) -> serversStr: {}", interfaceName, servers);
    return splitString(servers, ' ');
}

// Removes what markBridgeMemberInShadow and writeOwnShadow can set, so that nothing from the
// previous mode survives a switch; other keys and sections stay. A key newly written there must be
// removed here as well. A missing file is created, which lets both callers read it back right
// afterwards.
bool SettingsServiceYocto::cleanShadowConfigFor(const std::string& interfaceName) {
    const std::string path = shadowFile(interfaceName);
    try {
        std::error_code error;
        IniFile ini = utilities->exists(path, error) ? IniFile::parse(utilities->readFile(path)) : IniFile();
        // Set each time, since a file that starts out empty has no [Match] entry to tie it to its
        // interface.
        ini.set("Match", "Name", interfaceName);
        ini.removeKey("Network", "Address");
        ini.removeSection("Address");
        for (const char* key : {"Gateway", "Bridge", "DHCPServer", "DHCP", "DNS"}) {
            ini.removeKey("Network", key);
        }
        ini.removeSection("DHCP");
        ini.removeSection("DHCPServer");
        return utilities->writeFile(path, ini.toString());
    } catch (const std::exception& e) {
        spdlog::error("ServiceUtilities::cleanShadowConfigFor() - Could not open/parse {} Exception: {}", path,
                      e.what());
        return false;
    }
}

bool SettingsServiceYocto::allDnsEntriesAreIpv4(const NetInterfaceConfig& config) {
    if (config.ipConf == DHCPSERVER) {
        return true;  // writes no DNS key
    }
    // This also covers client mode with automatic DNS, because writeOwnShadow writes the list
    // there too. An empty list passes, an IPv6 server does not.
    for (const std::string& server : config.dns) {
        if (!utilities->isValidIpAddress(AF_INET, server)) {
            spdlog::error("setSystemdNetInfo() - invalid DNS server address {}", server);
            return false;
        }
    }
    return true;
}

// Turns the shadow of the second interface into that of a bridge port: cleaning takes away its own
// address and DHCP settings, then the Bridge key is added. The key goes away again when a store
// for the second interface cleans the file; storing the bridge with the flag off does not touch
// it.
bool SettingsServiceYocto::markBridgeMemberInShadow() {
    const std::string path = shadowFile(kSecond);
    if (!cleanShadowConfigFor(kSecond)) {
        spdlog::error("setSystemdNetInfo() - could not clean config for {}", kSecond);
        return false;
    }
    try {
        IniFile ini = IniFile::parse(utilities->readFile(path));
        ini.set("Network", "Bridge", kBridge);
        return utilities->writeFile(path, ini.toString());
    } catch (const std::exception& e) {
        spdlog::error("ServiceUtilities::setSystemdNetInfo() - Could not open/parse {} Exception: {}", path, e.what());
        return true;  // the own file is written all the same
    }
}

// Expects values already checked by setSystemdNetInfo and writeMutex held. It cleans the shadow,
// reads it back and adds just the keys of the chosen mode. `cidr` is filled for server and manual
// mode only.
bool SettingsServiceYocto::writeOwnShadow(const std::string& interfaceName, const NetInterfaceConfig& config,
                                          const std::string& cidr) {
    const std::string path = shadowFile(interfaceName);
    try {
        if (!cleanShadowConfigFor(interfaceName)) {
            spdlog::error("setSystemdNetInfo() - could not clean config for {}", interfaceName);
            return false;
        }
        IniFile ini = IniFile::parse(utilities->readFile(path));
        switch (config.ipConf) {
            case DHCPSERVER:
                ini.set("Network", "DHCPServer", "yes");
                ini.set("Address", "Address", cidr);
                // networkd counts the offset from the start of the subnet, so with the default /24
                // network the 50 leases run from host 110 to 110 + 50 - 1 = 159, clear of the
                // server's own host number 1.
                ini.set("DHCPServer", "PoolOffset", "110");
                ini.set("DHCPServer", "PoolSize", "50");
                ini.set("DHCPServer", "EmitDNS", "no");
                ini.set("DHCPServer", "EmitNTP", "no");
                ini.set("DHCPServer", "EmitRouter", "no");
                ini.set("DHCPServer", "DNS", "192.168.10.1");
                ini.set("DHCPServer", "EmitTimezone", "no");
                break;
            case DHCPCLIENT:
                ini.set("Network", "DHCP", "true");
                // The fixed address that getNetInterfaceInfo recognises and leaves out of the
                // report while a lease is present.
                ini.set("Network", "Address",
                        std::string(interfaceName == kBridge ? yocto::kBridgeDhcpClientAddress
                                                             : yocto::kSecondDhcpClientAddress));
                // Any mode other than AUTOMATIC ends up as "no" and is read back as CUSTOM.
                ini.set("DHCP", "UseDNS", config.dnsMode == AUTOMATIC ? "yes" : "no");
                ini.set("Network", "DNS", dnsValue(config.dns));
                break;
            case MANUAL:
                // No DHCP key is written in this mode, and its absence is what getSystemdNetInfo
                // reads as MANUAL.
                ini.set("Network", "Address", cidr);
                ini.set("Network", "Gateway", config.gateway);
                ini.set("Network", "DNS", dnsValue(config.dns));
                break;
            default:
                ini.set("Network", "DNS", dnsValue(config.dns));
                break;
        }
        return utilities->writeFile(path, ini.toString());
    } catch (const std::exception& e) {
        spdlog::error("ServiceUtilities::setSystemdNetInfo() - Could not open/parse {} Exception: {}", path, e.what());
        return false;
    }
}

bool SettingsServiceYocto::isAcceptableRecord(const std::string& interfaceName, const NetInterfaceConfig& config,
                                              std::string& cidr) {
    if (interfaceName != kBridge && interfaceName != kSecond) {
        spdlog::error("configureNetInterface() interface: {} is neither {} nor {}", interfaceName, kBridge, kSecond);
        return false;
    }
    if (interfaceName.empty() || interfaceName != config.name) {
        spdlog::error("setSystemdNetInfo() - iface name invalid or it does not match name in config");
        return false;
    }
    if (!acceptsNetmask(config, HostNetmaskRule::RefusedInEveryMode)) {
        return false;
    }
    if (config.ipConf == MANUAL || config.ipConf == DHCPSERVER) {
        if (!utilities->toCidr(config.address, config.netmask, cidr)) {
            spdlog::error("Could not determine CIDR address from {} / {}", config.address, config.netmask);
            return false;
        }
        if (!config.gateway.empty() && !utilities->isValidIpAddress(AF_INET, config.gateway)) {
            spdlog::error("setSystemdNetInfo() - invalid gateway address {}", config.gateway);
            return false;
        }
    }
    // A DNS entry goes into the file as it is: only an address, so no value
    // can add a line or a section.
    if (!allDnsEntriesAreIpv4(config)) {
        return false;
    }
    if (config.bridgeEnabled && interfaceName != kBridge) {
        spdlog::error("setSystemdNetInfo() - when enabling bridging iface-name supposed to be {}", kBridge);
        return false;
    }
    return true;
}

bool SettingsServiceYocto::isSettableNetInfo(const std::string& interfaceName, const NetInterfaceConfig& config) {
    std::string cidr;
    return isAcceptableRecord(interfaceName, config, cidr);
}

bool SettingsServiceYocto::setSystemdNetInfo(const std::string& interfaceName, const NetInterfaceConfig& config) {
    spdlog::info(
        "setSystemdNetInfo - iface: {}  conf.ipConf: {}  conf.dnsMode: {}  conf.bridgeEnabled: {} addr: {} "
        "netmask: {} gw: {}",
        interfaceName, netConfModeName(config.ipConf), dnsModeName(config.dnsMode), config.bridgeEnabled,
        config.address, config.netmask, config.gateway);
    std::string cidr;
    if (!isAcceptableRecord(interfaceName, config, cidr)) {
        return false;
    }
    std::lock_guard lock(writeMutex);
    if (config.bridgeEnabled && !markBridgeMemberInShadow()) {
        return false;
    }
    return writeOwnShadow(interfaceName, config, cidr);
}

// Needs writeMutex held by the caller. The shadows stay in place after the copy and are the base
// for the next store.
bool SettingsServiceYocto::commitShadowFiles() {
    // Both shadow files are read before either committed file changes, and a
    // failed second write puts the first file back, so the two interfaces are
    // never left one new and one old.
    std::error_code error;
    std::map<std::string, std::string> shadows;
    for (const std::string& name : {kBridge, kSecond}) {
        const std::string path = shadowFile(name);
        // Both shadows are required, even if only one interface was changed; otherwise nothing is
        // committed.
        if (!utilities->exists(path, error)) {
            spdlog::error("finalizeNetConfig() - Error: {} does not exist", path);
            return false;
        }
        shadows[name] = utilities->readFile(path);
        // A shadow written by this class has at least its [Match] name, so empty text is treated
        // as a failed read and not copied over a working file.
        if (shadows[name].empty()) {
            spdlog::error("finalizeNetConfig() - Error: {} could not be read or is empty", path);
            return false;
        }
    }
    const std::string bridgeCommitted = committedFile(kBridge);
    // Remembered because undoing differs: an earlier file gets its text back, while one that did
    // not exist has to be removed again.
    const bool bridgeExisted = utilities->exists(bridgeCommitted, error);
    const std::string bridgeBefore = bridgeExisted ? utilities->readFile(bridgeCommitted) : std::string();
    if (!utilities->writeFile(bridgeCommitted, shadows[kBridge])) {
        spdlog::error("finalizeNetConfig() - Error: could not write {}", bridgeCommitted);
        return false;
    }
    if (!utilities->writeFile(committedFile(kSecond), shadows[kSecond])) {
        spdlog::error("finalizeNetConfig() - Error: could not write {}", committedFile(kSecond));
        // The removal below is judged by `error` alone, so a code left over from the earlier
        // exists() calls must not be taken for its result.
        error.clear();
        const bool undone = bridgeExisted ? utilities->writeFile(bridgeCommitted, bridgeBefore)
                                          : (utilities->remove(bridgeCommitted, error), !error);
        if (!undone) {
            spdlog::error("finalizeNetConfig() - Error: could not put back {}; {} holds the new settings and {} the "
                          "old ones",
                          bridgeCommitted, kBridge, kSecond);
        }
        return false;
    }
    return true;
}

bool SettingsServiceYocto::restartNetworkd() {
    const ProcessResult down =
        utilities->execProcess(std::string(kSudoPrefix) + "ip link set " + kBridge + " down", "", kNetworkdTimeoutSeconds);
    if (down.exitStatus != 0) {
        spdlog::error("Could not stop br0 interface! Error: {}", down.error);
    }
    const ProcessResult restart = utilities->execProcess(std::string(kSudoPrefix) + "systemctl restart systemd-networkd",
                                                         "", kNetworkdTimeoutSeconds);
    if (restart.exitStatus != 0) {
        spdlog::error("Could not restart systemd-networkd! Error: {}", restart.error);
        return false;
    }
    return true;
}

// The lock covers commit and restart together, so no store or second commit comes in between. If
// only the restart fails, the result is false although the committed files already hold the new
// settings.
bool SettingsServiceYocto::finalizeNetConfig() {
    std::lock_guard lock(writeMutex);
    try {
        if (!commitShadowFiles()) {
            return false;
        }
    } catch (const std::exception& e) {
        spdlog::error("finalizeNetConfig() - Error: {}", e.what());
        return false;
    }
    return restartNetworkd();
}

}  // namespace veltra::qevo
