#pragma once

#include "sysdeck/settings/SettingsBackendBase.h"

#include <memory>
#include <string>

namespace veltra::qevo {

// The back-end for a system no other back-end fits: every operation of the
// system is logged and answers the failure value of the contract, and nothing
// of the system is read or changed. Licence texts and documents answer as on
// every image.
class PlaceholderSettingsService : public SettingsBackendBase {
public:
    explicit PlaceholderSettingsService(std::string name);

    std::string getSystemTime() override;
    bool setSystemTime(const std::string& isoTime) override;
    std::string getTimezone() override;
    bool setTimezone(const std::string& timezone) override;
    bool isSettableTimezone(const std::string& timezone) override;
    bool reboot() override;
    bool shutdown() override;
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
    std::string getMacAddress(const std::string& interfaceName) override;
    bool isNtpSynchronized() override;
    bool isNtpEnabled() override;
    bool setNtpEnabled(bool enable) override;
    std::vector<std::string> getNtpServers() override;
    bool setNtpServers(const std::vector<std::string>& servers, bool applyNow) override;
    SysInfo getSysInfo() override;
    bool setSysInfo(const std::string& hostName) override;
    DeviceIdentity getDeviceIdentification() override;
    int ping(std::string_view host, std::string_view interfaceName) override;

    const std::string& name() const { return name_; }

private:
    void notBuilt(const char* operation) const;

    std::string name_;
};

}  // namespace veltra::qevo
