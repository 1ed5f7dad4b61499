#pragma once

#include "sysdeck/settings/SettingsBackendBase.h"

#include <memory>
#include <mutex>
#include <string>

namespace veltra::qevo {

class IniFile;

// The back-end of the Yocto image: systemd-networkd `.network` files with
// shadow copies that a store request commits, ntpd, plain files.
class SettingsServiceYocto final : public SettingsBackendBase {
public:
    SettingsServiceYocto();
    // Tests hand in utilities of their own.
    explicit SettingsServiceYocto(std::shared_ptr<IServiceUtilities> utilities);

    std::vector<DefaultNetConfig> getNetInterfaceInfo() override;
    bool getSystemdNetInfo(const std::string& interfaceName, NetInterfaceConfig& config) override;
    bool setSystemdNetInfo(const std::string& interfaceName, const NetInterfaceConfig& config) override;
    bool isSettableNetInfo(const std::string& interfaceName, const NetInterfaceConfig& config) override;
    bool finalizeNetConfig() override;
    std::vector<DefaultNetConfig> getDefaultNetConfigs() override;
    bool getBridgeInterfaces(std::map<std::string, std::vector<std::string>>& bridges) override;
    bool getDefaultGateway(const std::string& interfaceName, std::string& gateway,
                           std::uint32_t& gatewayAddress) override;
    std::vector<std::string> getDnsServers(const std::string& interfaceName) override;

    bool setSystemTime(const std::string& isoTime) override;
    std::string getTimezone() override;
    bool setTimezone(const std::string& timezone) override;
    bool isSettableTimezone(const std::string& timezone) override;
    bool isNtpSynchronized() override;
    bool isNtpEnabled() override;
    bool setNtpEnabled(bool enable) override;
    std::vector<std::string> getNtpServers() override;
    bool setNtpServers(const std::vector<std::string>& servers, bool applyNow) override;

    bool reboot() override;
    bool shutdown() override;
    SysInfo getSysInfo() override;
    bool setSysInfo(const std::string& hostName) override;
    DeviceIdentity getDeviceIdentification() override;
    int ping(std::string_view host, std::string_view interfaceName) override;

    // `hosts` with every name field equal to `oldName` replaced by `newName`;
    // addresses, longer names and comments stay as they are.
    static std::string replaceHostName(const std::string& hosts, const std::string& oldName,
                                       const std::string& newName);
    static std::string ntpConfText(const std::vector<std::string>& servers);

    static std::string activeFile(std::string_view interfaceName);
    static std::string shadowFile(std::string_view interfaceName);
    static std::string committedFile(std::string_view interfaceName);

private:
    // What writes killed before they ended left beside the files this back-end writes.
    void removeLeftovers();
    // The checks of setSystemdNetInfo; `cidr` gets the address of a static or
    // DHCP-server record.
    bool isAcceptableRecord(const std::string& interfaceName, const NetInterfaceConfig& config, std::string& cidr);
    bool cleanShadowConfigFor(const std::string& interfaceName);
    bool markBridgeMemberInShadow();
    bool writeOwnShadow(const std::string& interfaceName, const NetInterfaceConfig& config, const std::string& cidr);
    bool commitShadowFiles();
    bool restartNetworkd();
    bool replaceZoneLink(const std::string& zoneFile);
    bool allDnsEntriesAreIpv4(const NetInterfaceConfig& config);

    // Every change of the system runs under it: two requests never interleave
    // the read-modify-write of a shadow file or a commit beside a rewrite.
    std::mutex writeMutex;
};

}  // namespace veltra::qevo
