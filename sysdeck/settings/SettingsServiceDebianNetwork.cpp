#include "sysdeck/settings/SettingsServiceDebian.h"

#include "common/text/Case.h"
#include "sysdeck/settings/BackendConstants.h"
#include "sysdeck/settings/BackendSupport.h"
#include "sysdeck/settings/RouteTable.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <unordered_map>

#include <sys/socket.h>

namespace veltra::qevo {

namespace {

// These strings are built in the order they stand here: kFirstMember and kSecondMember use
// kMemberPrefix and must stay below it.
const std::string kBridge(debian::kBridgeInterface);
const std::string kMemberPrefix = "bridge-slave-";
const std::string kFallbackPrefix = "static-fallback-";
const std::string kWired(debian::kWiredConnectionType);
const std::string kWireless(debian::kWirelessConnectionType);
const std::string kBridgeType(debian::kBridgeConnectionType);
// The two ports of the bridge: their member connections and interfaces. The
// bridge takes the MAC address of the second one.
const std::string kFirstMember = kMemberPrefix + std::string(debian::kFirstBridgedPort);
const std::string kSecondMember = kMemberPrefix + std::string(debian::kSecondBridgedPort);
const std::string kFirstMemberInterface = "enp1s0";
const std::string kSecondMemberInterface = "eth0";
constexpr int kReadTimeoutSeconds = 4;
constexpr int kChangeTimeoutSeconds = 6;

using Details = std::map<std::string, std::string>;
using LinkAddresses = std::unordered_map<std::string, std::string>;

// A MAC address as nmcli prints it, which may escape its colons, in lower case.
std::string macText(const std::string& value) {
    // Both sides of a MAC lookup have to look alike: getLinkMacAddresses keys its map in lower
    // case, and AA\:BB becomes aa:bb here.
    std::string mac;
    for (char c : value) {
        if (c != '\\') {
            mac += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return trimmed(mac);
}

// The fields of one line of nmcli's terse table. A ":" inside a value is
// written "\:" and a backslash "\\", so a connection named "a:b" stays one
// field.
std::vector<std::string> terseFields(const std::string& line) {
    // Starts with one field, so back() is valid from the first character on and an empty line
    // gives one empty field.
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // The character after a backslash is taken as it is: the line a\:b:x gives "a:b" and "x".
        // A backslash at the very end has nothing to escape and is kept.
        if (c == '\\' && i + 1 < line.size()) {
            fields.back() += line[++i];
        } else if (c == ':') {
            fields.emplace_back();
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    return fields;
}

// No value means that the key is missing, an empty text that it was printed without a value;
// readConnection treats the two differently. Comparing a missing value with a text gives false, so
// callers can test for "yes" directly.
std::optional<std::string> valueOf(const Details& details, const std::string& key) {
    const auto it = details.find(key);
    return it == details.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Runs a command of the back-end; false (with the log line `failure`, which
// takes the command and its error output) when it does not end with 0.
bool run(IServiceUtilities& utilities, const std::string& command, int timeoutSeconds, spdlog::level::level_enum level,
         const char* failure, ProcessResult* result = nullptr) {
    ProcessResult outcome = utilities.execProcess(command, "", timeoutSeconds);
    const bool ok = outcome.exitStatus == 0;
    if (!ok) {
        spdlog::log(level, fmt::runtime(failure), command, trimmed(outcome.error));
    }
    if (result != nullptr) {
        *result = std::move(outcome);
    }
    return ok;
}

// The connections NetworkManager knows, in its order; `bridgeSeen` tells
// whether one of them is the bridge connection. Kept as it was given when
// the list cannot be read.
std::vector<std::string> getConnections(IServiceUtilities& utilities, const std::string& type, bool activeOnly,
                                        bool& bridgeSeen) {
    const std::string command = "nmcli -t --color=no -f NAME,UUID,TYPE,DEVICE,ACTIVE c s";
    const ProcessResult outcome = utilities.execProcess(command, "", kReadTimeoutSeconds);
    if (outcome.exitStatus != 0) {
        spdlog::error("getConnections() failed with error: {}", trimmed(outcome.error));
        return {};
    }
    bridgeSeen = false;
    std::vector<std::string> names;
    for (const std::string& line : splitString(outcome.output, '\n')) {
        const std::vector<std::string> fields = terseFields(line);
        if (fields.size() < 5) {
            continue;
        }
        const std::string& name = fields[0];
        if (name == kBridge) {
            bridgeSeen = true;
        }
        if (!type.empty() && fields[2] != type) {
            continue;
        }
        if (!activeOnly || fields[4] == "yes") {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> getConnections(IServiceUtilities& utilities, const std::string& type, bool activeOnly) {
    bool ignored = false;
    return getConnections(utilities, type, activeOnly, ignored);
}

// The member and fallback connections are no interfaces of their own.
void filterConnections(std::vector<std::string>& names) {
    std::erase_if(names, [](const std::string& name) {
        const bool helper = name.starts_with(kMemberPrefix) || name.starts_with(kFallbackPrefix);
        if (helper) {
            spdlog::info("filterConnections() - filtering {}", name);
        }
        return helper;
    });
}

// The connections that stand for interfaces: the bridge in place of every
// Ethernet connection once it exists, then the active wireless ones.
std::vector<std::string> interfaceConnections(IServiceUtilities& utilities) {
    // Must start as false, because a listing that fails leaves it unchanged.
    bool bridgeSeen = false;
    std::vector<std::string> names = getConnections(utilities, kWired, false, bridgeSeen);
    if (bridgeSeen) {
        names = {kBridge};
    }
    for (std::string& name : getConnections(utilities, kWireless, true)) {
        names.push_back(std::move(name));
    }
    filterConnections(names);
    return names;
}

// MAC address -> interface name of every link; empty when `ip` fails, no
// value when its output is not the expected JSON (logged).
std::optional<LinkAddresses> getLinkMacAddresses(IServiceUtilities& utilities) {
    const ProcessResult outcome = utilities.execProcess("ip -j link", "", kReadTimeoutSeconds);
    if (outcome.exitStatus != 0) {
        spdlog::error("'ip -j link' failed with error: {}", trimmed(outcome.error));
        return LinkAddresses{};
    }
    const nlohmann::json links = nlohmann::json::parse(outcome.output, nullptr, false);
    if (links.is_discarded()) {
        spdlog::error("'ip -j link' gave no JSON: {}", outcome.output);
        return std::nullopt;
    }
    LinkAddresses addresses;
    if (!links.is_array()) {
        return addresses;
    }
    for (const nlohmann::json& link : links) {
        if (!link.is_object()) {
            spdlog::error("'ip -j link' gave an entry that is no object: {}", link.dump());
            return std::nullopt;
        }
        std::string text[2];
        const char* keys[2] = {"ifname", "address"};
        for (int i = 0; i < 2; ++i) {
            const auto member = link.find(keys[i]);
            if (member == link.end()) {
                continue;
            }
            if (!member->is_string()) {
                spdlog::error("'ip -j link' gave a '{}' that is no text: {}", keys[i], link.dump());
                return std::nullopt;
            }
            text[i] = member->get<std::string>();
        }
        if (!text[0].empty() && !text[1].empty()) {
            // br0 carries the address of eth0: the later entry wins.
            addresses[veltra::text::lower(text[1])] = text[0];
        }
    }
    return addresses;
}

// One interface name per connection, in the same order (empty when unknown);
// an empty list when the names cannot be read.
std::vector<std::string> getConnectionInterfaces(IServiceUtilities& utilities,
                                                 const std::vector<std::string>& connections) {
    if (connections.empty()) {
        return {};
    }
    std::string command =
        "nmcli -t --color=no -f connection.interface-name,802-3-ethernet.mac-address,802-11-wireless.mac-address c s";
    for (const std::string& name : connections) {
        command += ' ';
        command += quoteForShell(name);
    }
    ProcessResult outcome;
    if (!run(utilities, command, kReadTimeoutSeconds, spdlog::level::err, "'{}' failed with error: {}", &outcome)) {
        return {};
    }
    const std::optional<LinkAddresses> links = getLinkMacAddresses(utilities);
    if (!links) {
        return {};
    }
    std::vector<std::string> names(connections.size());
    std::vector<std::string> macs(connections.size());
    std::size_t index = 0;
    for (const std::string& raw : splitString(outcome.output, '\n')) {
        const std::string line = raw.empty() || raw.back() != '\r' ? raw : raw.substr(0, raw.size() - 1);
        if (line.empty()) {
            ++index;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos || index >= connections.size()) {
            continue;
        }
        const std::string key = line.substr(0, colon);
        const std::string value = line.substr(colon + 1);
        if (key == "connection.interface-name") {
            names[index] = value;
        } else if (key == "802-3-ethernet.mac-address" || key == "802-11-wireless.mac-address") {
            macs[index] = macText(value);
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty() && !macs[i].empty()) {
            if (const auto it = links->find(macs[i]); it != links->end()) {
                names[i] = it->second;
            }
        }
    }
    return names;
}

Details getConnectionDetails(IServiceUtilities& utilities, const std::string& name) {
    if (name.empty()) {
        return {};
    }
    ProcessResult outcome;
    if (!run(utilities, "nmcli -t --color=no con show " + quoteForShell(name), kReadTimeoutSeconds,
             spdlog::level::warn, "Command '{}' failed with error: {}", &outcome)) {
        return {};
    }
    return parseKeyValueLines(outcome.output, ':', '\n', true);
}

std::string getMacFromConnection(const Details& details) {
    // The first key present decides, even if its value is empty.
    for (const char* key : {"802-3-ethernet.mac-address", "802-11-wireless.mac-address"}) {
        if (const auto value = valueOf(details, key)) {
            return macText(*value);
        }
    }
    return {};
}

// The values of the numbered keys "<prefix>[1]", "<prefix>[2]", ... in key order.
std::vector<std::string> numberedValues(const Details& details, const std::string& prefix) {
    std::vector<std::string> values;
    // Relies on the map's key order, which puts the entries with one prefix side by side.
    for (auto it = details.lower_bound(prefix + "[1]"); it != details.end() && it->first.starts_with(prefix); ++it) {
        values.push_back(it->second);
    }
    return values;
}

// Fills `config` from one connection's details; false when a key every
// connection has is missing (output not from the nmcli this was made for).
bool readConnection(IServiceUtilities& utilities, const Details& details, NetInterfaceConfig& config) {
    const auto addresses = valueOf(details, "ipv4.addresses");
    const auto method = valueOf(details, "ipv4.method");
    if (!addresses || !method) {
        spdlog::warn("getSystemdNetInfo() exception: {} missing", !addresses ? "ipv4.addresses" : "ipv4.method");
        return false;
    }
    // A set, for the lookup that tells static addresses from the leased one further down. With
    // several static addresses, the one that sorts first as text is reported, not the one nmcli
    // lists first.
    std::set<std::string> statics;
    for (const std::string& part : splitString(*addresses, ',')) {
        if (const std::string cidr = trimmed(part); !cidr.empty()) {
            statics.insert(cidr);
        }
    }
    if (!statics.empty()) {
        utilities.splitCidr(*statics.begin(), config.address, config.netmask);
    }
    const std::string mode = *method;
    spdlog::info("getSystemdNetInfo() - iface {} method: {}", config.name, mode);
    const bool ignore = valueOf(details, "ipv4.ignore-auto-dns") == "yes";
    if (const auto dns = valueOf(details, "ipv4.dns")) {
        config.dns = splitString(*dns, ',');
    }
    const DNSMode ownDns = config.dns.empty() ? OFF : CUSTOM;
    if (mode == "auto") {
        config.ipConf = DHCPCLIENT;
        // The leased address rather than a static one beside it.
        for (const std::string& cidr : numberedValues(details, "IP4.ADDRESS")) {
            if (statics.count(cidr) == 0) {
                utilities.splitCidr(cidr, config.address, config.netmask);
                break;
            }
        }
        // The gateway in use goes before the configured one. A key that is present but empty
        // counts too, so `gateway` can come out empty without the second lookup.
        if (const auto gateway = valueOf(details, "IP4.GATEWAY")) {
            config.gateway = *gateway;
        } else if (const auto configured = valueOf(details, "ipv4.gateway")) {
            config.gateway = *configured;
        }
        // Servers from DHCP are in use unless ignore-auto-dns is "yes". Then the connection's own
        // list decides: CUSTOM with an entry, OFF when it is empty, matching what dnsSuffix writes
        // for these modes.
        config.dnsMode = ignore ? ownDns : AUTOMATIC;
    } else if (mode == "manual") {
        config.ipConf = MANUAL;
        if (const auto gateway = valueOf(details, "ipv4.gateway")) {
            config.gateway = *gateway;
        }
        config.dnsMode = ownDns;
    } else if (mode == "shared") {
        config.ipConf = DHCPSERVER;
        config.dnsMode = OFF;
        // One empty entry, not an empty list; isValidNetworkRecord skips the DNS entries in this
        // mode, so they do not stop such a record from being written back.
        config.dns = {""};
    } else {
        // ipConf keeps the UNKNOWN that getSystemdNetInfo has set, and the record still counts as
        // read.
        spdlog::warn("getSystemdNetInfo() - unexpected ipv4.method = {}", mode);
    }
    return true;
}

// True when the carrier state could be read; `up` then tells whether it is on.
bool isCarrierUp(IServiceUtilities& utilities, const std::string& interfaceName, bool& up) {
    if (interfaceName.empty()) {
        return false;
    }
    const std::string state = utilities.readFile("/sys/class/net/" + interfaceName + "/carrier");
    // The kernel refuses to read the carrier file of an interface that is administratively down.
    // The text is empty then, and the state is unknown rather than off.
    if (state.empty()) {
        return false;
    }
    up = state.front() == '1';
    return true;
}

// The connection that a record for the port `interfaceName` changes, found
// among the wired connections `wired`; none (logged) when NetworkManager has
// none for it.
std::optional<std::string> portConnection(IServiceUtilities& utilities, std::vector<std::string> wired,
                                          const std::string& interfaceName) {
    filterConnections(wired);
    const std::vector<std::string> interfaces = getConnectionInterfaces(utilities, wired);
    if (interfaces.size() != wired.size()) {
        spdlog::warn("setSystemdNetInfo() - size mismatch connections: {}  devices: {}", wired.size(),
                     interfaces.size());
        return std::nullopt;
    }
    const auto found = std::find(interfaces.begin(), interfaces.end(), interfaceName);
    if (found == interfaces.end()) {
        spdlog::warn("setSystemdNetInfo() - given iface {} not found", interfaceName);
        return std::nullopt;
    }
    return wired[static_cast<std::size_t>(found - interfaces.begin())];
}

// Starts with a blank because it is appended to an `nmcli c m` command. The servers form one
// quoted word: A and B in CUSTOM mode give ipv4.dns 'A B' ipv4.ignore-auto-dns yes. AUTOMATIC
// keeps them beside the servers that DHCP hands out, and a mode outside the three cases adds
// nothing, which leaves the DNS settings as they are.
std::string dnsSuffix(const NetInterfaceConfig& config) {
    const std::string servers = quoteForShell(joinStrings(config.dns, " "));
    switch (config.dnsMode) {
        case AUTOMATIC:
            return " ipv4.dns " + servers + " ipv4.ignore-auto-dns no";
        case CUSTOM:
            return " ipv4.dns " + servers + " ipv4.ignore-auto-dns yes";
        case OFF:
            return " ipv4.dns '' ipv4.ignore-auto-dns yes";
        default:
            return {};
    }
}

}  // namespace

// Looks through the connections that stand for interfaces and fills `config` from the details of
// one that belongs to `interfaceName`. True says that the settings could be read, not that there
// was a match: without one, `config` stays as the caller gave it.
bool SettingsServiceDebian::getSystemdNetInfo(const std::string& interfaceName, NetInterfaceConfig& config) {
    if (interfaceName.empty()) {
        return false;
    }
    const std::vector<std::string> connections = interfaceConnections(*utilities);
    const std::optional<LinkAddresses> links = getLinkMacAddresses(*utilities);
    if (!links) {
        spdlog::warn("getSystemdNetInfo() - link addresses unreadable, {} not identified", interfaceName);
        return false;
    }
    for (const std::string& connection : connections) {
        const Details details = getConnectionDetails(*utilities, connection);
        // A connection whose details cannot be read is passed over, so it does not spoil the
        // answer for another interface. A missing key below ends the call instead, as the output
        // then has another form than expected.
        if (details.empty()) {
            continue;
        }
        const auto master = valueOf(details, "connection.master");
        const auto ownInterface = valueOf(details, "connection.interface-name");
        if (!master || !ownInterface) {
            spdlog::warn("getSystemdNetInfo() exception: {} missing",
                         !master ? "connection.master" : "connection.interface-name");
            return false;
        }
        // A port of the bridge is no interface of its own; the bridge connection answers for it.
        if (*master == kBridge) {
            continue;
        }
        std::string name = *ownInterface;
        std::string mac;
        if (name.empty()) {
            // Filled just for a connection that names no interface. In the other case
            // config.macAddress comes out empty, and getNetInterfaceInfo reads the address from
            // sysfs.
            mac = getMacFromConnection(details);
            if (const auto it = links->find(mac); !mac.empty() && it != links->end()) {
                name = it->second;
            }
        }
        if (name != interfaceName) {
            continue;
        }
        config.name = name;
        config.ipConf = UNKNOWN;
        config.macAddress = mac;
        if (!readConnection(*utilities, details, config)) {
            return false;
        }
    }
    return true;
}

std::vector<DefaultNetConfig> SettingsServiceDebian::getNetInterfaceInfo() {
    // Each interface costs a full getSystemdNetInfo, which lists and inspects the connections
    // again. Two connections with known interfaces take 4 commands here and 5 in each of the two
    // calls, 14 in all, each with its own limit of 4 seconds, so callers should not ask often.
    const std::vector<std::string> connections = interfaceConnections(*utilities);
    const std::vector<std::string> interfaces = getConnectionInterfaces(*utilities, connections);
    if (interfaces.size() != connections.size()) {
        spdlog::warn("Could not determine ifaces for given set of connections");
    }
    std::vector<DefaultNetConfig> result;
    for (const std::string& name : interfaces) {
        spdlog::info("getting details for iface: {}", name);
        NetInterfaceConfig config;
        // An interface that could not be determined has an empty name, which getSystemdNetInfo
        // refuses, so it drops out of the list.
        if (!getSystemdNetInfo(name, config)) {
            continue;
        }
        const std::string mac = config.macAddress.empty() ? getMacAddress(config.name) : config.macAddress;
        result.push_back(DefaultNetConfig{config.ipConf, config.dnsMode, config.name, config.address, config.netmask,
                                          config.gateway, mac});
    }
    return result;
}

std::vector<DefaultNetConfig> SettingsServiceDebian::getDefaultNetConfigs() {
    // Fixed settings apart from the MAC addresses, which are read at the call and are empty when
    // the interface is absent. The first entry gets its address by DHCP, the second hands out
    // addresses on its own network.
    return {
        DefaultNetConfig{DHCPCLIENT, AUTOMATIC, kSecondMemberInterface, "", "", "",
                         getMacAddress(kSecondMemberInterface)},
        DefaultNetConfig{DHCPSERVER, OFF, kFirstMemberInterface, "192.168.10.1", "255.255.255.0", "",
                         getMacAddress(kFirstMemberInterface)},
    };
}

bool SettingsServiceDebian::getBridgeInterfaces(std::map<std::string, std::vector<std::string>>& bridges) {
    bridges.clear();
    std::vector<std::string> connections = getConnections(*utilities, kWired, false);
    if (connections.empty()) {
        spdlog::error("getBridgeInterfaces() - could not determine ethernet connections");
        return false;
    }
    // The bridge and its ports differ in type, so it takes a second listing to have both in
    // `connections`.
    for (std::string& name : getConnections(*utilities, kBridgeType, false)) {
        connections.push_back(std::move(name));
    }
    if (std::find(connections.begin(), connections.end(), kBridge) == connections.end()) {
        // A missing bridge connection is no failure: the second port's interface is reported as
        // the one member.
        bridges[kBridge] = {kSecondMemberInterface};
        return true;
    }
    std::vector<std::string>& members = bridges[kBridge];
    for (const std::string& name : connections) {
        if (name.size() > kMemberPrefix.size() && name.starts_with(kMemberPrefix)) {
            // The name alone is not enough, the connection must also have the bridge as its
            // master. "bridge-slave-lan1" then gives the label "lan1".
            if (valueOf(getConnectionDetails(*utilities, name), "connection.master") == kBridge) {
                members.push_back(name.substr(kMemberPrefix.size()));
            }
        }
    }
    std::string text;
    for (const std::string& label : members) {
        text += " " + label;
    }
    // Serves the log alone; the caller gets the same answer for an inactive bridge.
    if (valueOf(getConnectionDetails(*utilities, kBridge), "GENERAL.STATE") == "activated") {
        spdlog::info("br0 is configured to bridge {} and is active", text);
    } else {
        spdlog::info("br0 is configured to bridge {} and is NOT active", text);
    }
    return true;
}

bool SettingsServiceDebian::getDefaultGateway(const std::string& interfaceName, std::string& gateway,
                                              std::uint32_t& gatewayAddress) {
    return readDefaultGateway(*utilities, interfaceName, gateway, gatewayAddress);
}

std::vector<std::string> SettingsServiceDebian::getDnsServers(const std::string& interfaceName) {
    ProcessResult outcome;
    if (!run(*utilities, "nmcli -t --color=no device show " + quoteForShell(interfaceName), kReadTimeoutSeconds,
             spdlog::level::warn, "Command '{}' failed with error: {}", &outcome)) {
        return {};
    }
    const Details details = parseKeyValueLines(outcome.output, ':', '\n', true);
    const auto connection = valueOf(details, "GENERAL.CONNECTION");
    if (!connection || connection->empty()) {
        return {};
    }
    std::vector<std::string> servers;
    for (std::string& server : numberedValues(details, "IP4.DNS")) {
        if (!server.empty()) {
            servers.push_back(std::move(server));
        }
    }
    return servers;
}

// Checks the record without changing the system. For MANUAL and DHCPSERVER it also hands back the
// address as CIDR text, which setSystemdNetInfo puts into its command; for DHCPCLIENT `cidr` is
// not written.
bool SettingsServiceDebian::isValidNetworkRecord(const std::string& interfaceName, const NetInterfaceConfig& config,
                                                 std::string& cidr) {
    if (!utilities->isValidInterfaceName(interfaceName)) {
        spdlog::error("setSystemdNetInfo() - invalid interface name '{}'", interfaceName);
        return false;
    }
    // A bridged record describes the bridge as a whole, so naming one of its ports is refused.
    if (config.bridgeEnabled && interfaceName != kBridge) {
        spdlog::error("setSystemdNetInfo() - when enabling bridging iface-name supposed to be {}", kBridge);
        return false;
    }
    if (config.ipConf != MANUAL && config.ipConf != DHCPCLIENT && config.ipConf != DHCPSERVER) {
        spdlog::error("Unexpected / unknown NetInterfaceConfig");
        return false;
    }
    if (!acceptsNetmask(config, HostNetmaskRule::RefusedWhereAnAddressIsSet)) {
        return false;
    }
    if (config.ipConf == MANUAL || config.ipConf == DHCPSERVER) {
        if (!utilities->toCidr(config.address, config.netmask, cidr)) {
            spdlog::error("Could not determine CIDR address from IP: {} and netmask: {}", config.address,
                          config.netmask);
            return false;
        }
    }
    // An empty gateway is allowed and clears the setting. The other two modes write an empty
    // gateway whatever the record holds, so it is not checked for them.
    if (config.ipConf == MANUAL && !config.gateway.empty() && !utilities->isValidIpAddress(AF_INET, config.gateway)) {
        spdlog::error("setSystemdNetInfo() - invalid gateway address {}", config.gateway);
        return false;
    }
    // The servers are checked whatever dnsMode says. DHCPSERVER is left out because its command
    // writes an empty list in place of the record's entries.
    if (config.ipConf != DHCPSERVER) {
        for (const std::string& server : config.dns) {
            if (!utilities->isValidIpAddress(AF_INET, server)) {
                spdlog::error("setSystemdNetInfo() - invalid DNS server address {}", server);
                return false;
            }
        }
    }
    return true;
}

bool SettingsServiceDebian::isSettableNetInfo(const std::string& interfaceName, const NetInterfaceConfig& config) {
    std::string cidr;
    if (!isValidNetworkRecord(interfaceName, config, cidr)) {
        return false;
    }
    // A bridge record makes its connections; a port record needs its own.
    return config.bridgeEnabled ||
           portConnection(*utilities, getConnections(*utilities, kWired, false), interfaceName).has_value();
}

// `existing` has to name both the Ethernet and the bridge connections, unfiltered, or a helper
// that is there would be created a second time. Connections already present are kept, so after a
// failure halfway the next call creates just the rest.
bool SettingsServiceDebian::createBridgingConnections(const std::vector<std::string>& existing) {
    spdlog::info("createBridgingConnections({}) called", joinStrings(existing, "|"));
    const auto missing = [&](const std::string& name) {
        return std::find(existing.begin(), existing.end(), name) == existing.end();
    };
    const auto create = [&](const std::string& name, const std::string& command) {
        spdlog::info("Attempting to create helper connection for bridging ({}). CMD: {}", name, command);
        return run(*utilities, command, kReadTimeoutSeconds, spdlog::level::err, "Command '{}' failed. Error: {}");
    };
    // The bridge comes first because the members name it as their master.
    if (missing(kBridge)) {
        const std::string command = sudo(
            "nmcli c add type bridge con-name " + kBridge + " ifname " + kBridge +
            " connection.zone public connection.autoconnect-slaves 1 bridge.stp 1 bridge.hello-time 1 bridge.max-age 6"
            " bridge.forward-delay 4 ethernet.cloned-mac-address " +
            quoteForShell(getMacAddress(kSecondMemberInterface)));
        if (!create(kBridge, command)) {
            return false;
        }
    }
    for (const auto& [member, interfaceName] :
         {std::pair{kFirstMember, kFirstMemberInterface}, std::pair{kSecondMember, kSecondMemberInterface}}) {
        if (missing(member) && !create(member, sudo("nmcli c add type ethernet slave-type bridge con-name " + member +
                                                    " ifname " + interfaceName + " master " + kBridge))) {
            return false;
        }
    }
    spdlog::info("createBridgingConnections() done.");
    return true;
}

bool SettingsServiceDebian::nmConfigReload() {
    const std::string command = sudo("nmcli c reload");
    spdlog::info("going to exec: {}", command);
    ProcessResult outcome = utilities->execProcess(command, "", kChangeTimeoutSeconds);
    if (outcome.exitStatus != 0) {
        spdlog::error("Connection reload failed with error: {}", trimmed(outcome.error));
        return false;
    }
    spdlog::info("nmConfigReload() - connection reload successful");
    return true;
}

bool SettingsServiceDebian::setSystemdNetInfo(const std::string& interfaceName, const NetInterfaceConfig& config) {
    spdlog::info("setSystemdNetInfo - iface: {}  conf.ipConf: {}  conf.dnsMode: {}  conf.bridgeEnabled: {} addr: {} "
                 "netmask: {} gw: {}",
                 interfaceName, netConfModeName(config.ipConf), dnsModeName(config.dnsMode), config.bridgeEnabled,
                 config.address, config.netmask, config.gateway);
    // Nothing runs before the whole record is known to be acceptable, so a
    // refused record leaves the network as it was.
    std::string cidr;
    if (!isValidNetworkRecord(interfaceName, config, cidr)) {
        return false;
    }
    std::lock_guard lock(writeMutex);
    bool bridgeSeen = false;
    std::vector<std::string> wired = getConnections(*utilities, kWired, false, bridgeSeen);

    std::string connection;
    if (config.bridgeEnabled) {
        for (std::string& name : getConnections(*utilities, kBridgeType, false)) {
            wired.push_back(std::move(name));
        }
        if (!createBridgingConnections(wired)) {
            return false;
        }
        connection = kBridge;
        spdlog::info("setSystemdNetInfo() - configuring bridging for {}", connection);
    } else {
        const std::optional<std::string> found = portConnection(*utilities, wired, interfaceName);
        if (!found) {
            return false;
        }
        connection = *found;
        spdlog::info("setSystemdNetInfo() - iface {} is mapped to connection {}", interfaceName, connection);
    }
    const std::string quoted = quoteForShell(connection);
    const std::string suffix = dnsSuffix(config);
    spdlog::info("dnsSettings: {}", suffix);

    const char* modifyFailure = "'{}' failed with error: {}";
    bool modified = false;
    switch (config.ipConf) {
        case DHCPCLIENT: {
            const std::string command =
                sudo("nmcli c m " + quoted + " ipv4.method auto ipv4.addresses '' ipv4.gateway ''" + suffix);
            spdlog::info("going to exec: {}", command);
            modified = run(*utilities, command, kChangeTimeoutSeconds, spdlog::level::err, modifyFailure);
            break;
        }
        case MANUAL: {
            const std::string command = sudo("nmcli c m " + quoted + " ipv4.method manual ipv4.addresses " +
                                             quoteForShell(cidr) + " ipv4.gateway " + quoteForShell(config.gateway) +
                                             suffix);
            spdlog::info("going to exec: {}", command);
            modified = run(*utilities, command, kChangeTimeoutSeconds, spdlog::level::err, modifyFailure);
            break;
        }
        default: {  // DHCPSERVER: the record was checked above
            const std::string command = sudo("nmcli c m " + quoted + " ipv4.method shared ipv4.addresses " +
                                             quoteForShell(cidr) +
                                             " ipv4.gateway '' ipv4.dns '' ipv4.ignore-auto-dns ''");
            spdlog::info("going to exec: {}", command);
            modified = run(*utilities, command, kChangeTimeoutSeconds, spdlog::level::err, modifyFailure) &&
                       run(*utilities, sudo("nmcli c up " + quoted), kChangeTimeoutSeconds, spdlog::level::err,
                           modifyFailure);
            break;
        }
    }
    spdlog::info("nmcli call done.");

    const char* stepFailure = "'{}' failed with error: {}";
    const auto step = [&](const std::string& verb, const std::string& name) {
        return run(*utilities, sudo("nmcli c " + verb + " " + quoteForShell(name)), kChangeTimeoutSeconds,
                   spdlog::level::warn, stepFailure);
    };
    bool activated = false;
    if (!config.bridgeEnabled) {
        // The bridge and its members go, where they are: most devices never
        // had them, and a step on a missing connection only fails and warns.
        if (bridgeSeen) {
            step("down", kBridge);
            step("delete", kBridge);
        }
        for (const std::string& name : {kFirstMember, kSecondMember}) {
            if (std::find(wired.begin(), wired.end(), name) != wired.end()) {
                step("delete", name);
            }
        }
        bool carrier = false;
        if (!isCarrierUp(*utilities, interfaceName, carrier)) {
            spdlog::warn("could not determine carrier state for connection {} - iface {}", connection, interfaceName);
        } else if (!carrier) {
            spdlog::info("carrier is OFF on connection {} - iface: {}", connection, interfaceName);
        } else {
            spdlog::info("going to exec: {}", sudo("nmcli c up " + quoted));
            activated = step("up", connection);
            if (activated) {
                spdlog::info("Connection {} is up", connection);
            }
        }
    } else {
        const bool firstWasDown = step("down", kFirstMember);
        const bool secondWasDown = step("down", kSecondMember);
        activated = step("up", kBridge);
        if (activated) {
            spdlog::info("Bridge connection {} is up", kBridge);
            if (!firstWasDown) {
                step("up", kFirstMember);
            }
            if (!secondWasDown) {
                step("up", kSecondMember);
            }
        }
    }
    // A failed modify is a failed write, even when the connection came up
    // with its old settings.
    if (activated) {
        return nmConfigReload() && modified;
    }
    return modified && nmConfigReload();
}

// Fails on each call without touching the system: setSystemdNetInfo applies a record at once, so
// nothing waits here to be made final.
bool SettingsServiceDebian::finalizeNetConfig() {
    spdlog::warn("finalizeNetConfig() - unsupported");
    return false;
}

}  // namespace veltra::qevo
