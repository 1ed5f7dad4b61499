#pragma once

#include "sysdeck/settings/SettingsBackendBase.h"

#include <memory>
#include <mutex>
#include <string>

namespace veltra::qevo {

// The back-end of Debian-family images: NetworkManager through nmcli for the
// network, timedatectl and systemd-timesyncd for time and NTP, hostnamectl for
// the host name.
class SettingsServiceDebian final : public SettingsBackendBase {
public:
    SettingsServiceDebian();
    // Tests hand in utilities of their own.
    explicit SettingsServiceDebian(std::shared_ptr<IServiceUtilities> utilities);

    // ---- Network (SettingsServiceDebianNetwork.cpp) ----
    std::vector<DefaultNetConfig> getNetInterfaceInfo() override;
    bool getSystemdNetInfo(const std::string& interfaceName, NetInterfaceConfig& config) override;
    // Applies the record at once through nmcli; there is no store step.
    bool setSystemdNetInfo(const std::string& interfaceName, const NetInterfaceConfig& config) override;
    bool isSettableNetInfo(const std::string& interfaceName, const NetInterfaceConfig& config) override;
    bool finalizeNetConfig() override;
    std::vector<DefaultNetConfig> getDefaultNetConfigs() override;
    // Bridge name -> port labels ("lan1", "lan2") of the member connections.
    bool getBridgeInterfaces(std::map<std::string, std::vector<std::string>>& bridges) override;
    bool getDefaultGateway(const std::string& interfaceName, std::string& gateway,
                           std::uint32_t& gatewayAddress) override;
    std::vector<std::string> getDnsServers(const std::string& interfaceName) override;

    // ---- end of network ----

    // ---- Time, NTP and system (SettingsServiceDebianTime.cpp, SettingsServiceDebianSystem.cpp) ----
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
    // One echo request through the interface, bounded by ping's own reply
    // wait and by a time-out around the command.
    int ping(std::string_view host, std::string_view interfaceName) override;

    // ---- end of time and system ----

private:
    // What writes killed before they ended left beside the files this back-end writes.
    void removeLeftovers();
    // Every change of the system runs under it, so two requests never
    // interleave their commands.
    std::mutex writeMutex;

    // ---- network helpers ----
    bool isValidNetworkRecord(const std::string& interfaceName, const NetInterfaceConfig& config,
                              std::string& cidr);
    bool createBridgingConnections(const std::vector<std::string>& existing);
    bool nmConfigReload();

    // ---- end of network helpers ----

    // ---- time and system helpers ----

    // ---- end of time and system helpers ----
};

}  // namespace veltra::qevo
