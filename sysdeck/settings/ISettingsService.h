#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::qevo {

// How an interface gets its IPv4 address.
enum NetConfMode : std::int32_t { UNKNOWN = 0, MANUAL = 1, DHCPCLIENT = 2, DHCPSERVER = 3 };

// Where an interface's DNS servers come from.
enum DNSMode : std::int32_t { CUSTOM = 0, AUTOMATIC = 1, OFF = 2 };

inline constexpr std::array<std::string_view, 4> kNetConfModeNames{"UNKNOWN", "MANUAL", "DHCPCLIENT", "DHCPSERVER"};
inline constexpr std::array<std::string_view, 3> kDnsModeNames{"CUSTOM", "AUTOMATIC", "OFF"};

// The names as the back-ends print them; a value outside the enumeration has
// no name (empty), which is not an error.
std::string_view netConfModeName(std::int32_t mode);
std::string_view dnsModeName(std::int32_t mode);
// The word the REST layer shows: the name, with "DHCP" for DHCPCLIENT.
std::string_view netConfModeWord(std::int32_t mode);
// The word the REST layer shows: "MANUAL" for CUSTOM, else the name.
std::string_view dnsModeWord(std::int32_t mode);

// One interface's settings as they are written.
struct NetInterfaceConfig {
    NetConfMode ipConf = UNKNOWN;
    DNSMode dnsMode = CUSTOM;
    bool bridgeEnabled = false;
    std::string name;
    std::string address;
    std::string netmask;
    std::string gateway;
    std::string macAddress;  // writers leave it empty; the write operations do not read it
    std::vector<std::string> dns;
};

// One interface's settings as they are read (current or factory settings).
struct DefaultNetConfig {
    NetConfMode ipConf = UNKNOWN;
    DNSMode dnsMode = CUSTOM;
    std::string name;
    std::string address;
    std::string netmask;
    std::string gateway;
    std::string macAddress;
};

struct SysInfo {
    std::string location;
    std::string contact;
    std::string hostName;
};

struct DeviceIdentity {
    std::string vendorName;
    std::string vendorUrl;
    std::string productName;
    std::string productId;
    std::string productInstanceUri;
    std::string deviceClass;
    std::string serialNumber;
    std::string hardwareRevision;
    std::string firmwareRevision;  // always empty
};

struct LicenseEntry {
    std::string text;
    std::string version;
    std::string name;
};

struct DocumentEntry {
    std::vector<std::string> languages;
    std::string path;
    std::string title;
};

// The one way the REST layer reads and changes the operating system. Called
// from several connection threads at once without a lock; no operation
// throws: failures are logged by the back-end and returned as false, an empty
// text, an empty list or -1.
class ISettingsService {
public:
    virtual ~ISettingsService() = default;

    virtual std::string getSystemTime() = 0;
    virtual bool setSystemTime(const std::string& isoTime) = 0;
    virtual std::string getTimezone() = 0;
    virtual bool setTimezone(const std::string& timezone) = 0;
    // Whether setTimezone would take the name; reads, changes nothing. A
    // request checks all its values so before its first change.
    virtual bool isSettableTimezone(const std::string& timezone) = 0;
    virtual bool reboot() = 0;
    virtual bool shutdown() = 0;
    virtual std::vector<DefaultNetConfig> getNetInterfaceInfo() = 0;
    virtual bool getSystemdNetInfo(const std::string& interfaceName, NetInterfaceConfig& config) = 0;
    virtual bool setSystemdNetInfo(const std::string& interfaceName, const NetInterfaceConfig& config) = 0;
    // Whether setSystemdNetInfo would take the record; reads, changes nothing.
    virtual bool isSettableNetInfo(const std::string& interfaceName, const NetInterfaceConfig& config) = 0;
    virtual bool finalizeNetConfig() = 0;
    virtual std::vector<DefaultNetConfig> getDefaultNetConfigs() = 0;
    // Emptied first, then bridge name -> member names.
    virtual bool getBridgeInterfaces(std::map<std::string, std::vector<std::string>>& bridges) = 0;
    // Both outputs are cleared first; `gatewayAddress` in network byte order.
    virtual bool getDefaultGateway(const std::string& interfaceName, std::string& gateway,
                                   std::uint32_t& gatewayAddress) = 0;
    virtual std::vector<std::string> getDnsServers(const std::string& interfaceName) = 0;
    virtual std::string getMacAddress(const std::string& interfaceName) = 0;
    virtual bool isNtpSynchronized() = 0;
    virtual bool isNtpEnabled() = 0;
    virtual bool setNtpEnabled(bool enable) = 0;
    virtual std::vector<std::string> getNtpServers() = 0;
    virtual bool setNtpServers(const std::vector<std::string>& servers, bool applyNow) = 0;
    virtual SysInfo getSysInfo() = 0;
    virtual bool setSysInfo(const std::string& hostName) = 0;
    virtual std::vector<std::string> getComponentsWithLicenseInfo() = 0;
    virtual std::vector<LicenseEntry> getLicenses(const std::string& componentName) = 0;
    virtual std::string getLicensesHtml(const std::string& componentName, const std::vector<LicenseEntry>& licenses) = 0;
    virtual std::vector<DocumentEntry> getManuals() = 0;
    virtual std::vector<DocumentEntry> getShortGuides() = 0;
    virtual DeviceIdentity getDeviceIdentification() = 0;
    // 0: the host answered; -1: host or interface not acceptable, or not supported; else: no answer.
    virtual int ping(std::string_view host, std::string_view interfaceName) = 0;
};

}  // namespace veltra::qevo
