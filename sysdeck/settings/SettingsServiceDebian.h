#pragma once

#include "sysdeck/settings/PlaceholderSettingsService.h"

#include <memory>
#include <mutex>
#include <string>

namespace veltra::qevo {

// The back-end of Debian-family images: NetworkManager through nmcli for the
// network, timedatectl and systemd-timesyncd for time and NTP, hostnamectl for
// the host name. Operations not built yet answer as the placeholder does.
class SettingsServiceDebian : public PlaceholderSettingsService {
public:
    SettingsServiceDebian();
    // Tests hand in utilities of their own.
    explicit SettingsServiceDebian(std::shared_ptr<IServiceUtilities> utilities);

    // ---- Network (SettingsServiceDebianNetwork.cpp) ----

    // ---- end of network ----

    // ---- Time, NTP and system (SettingsServiceDebianTime.cpp, SettingsServiceDebianSystem.cpp) ----
    std::string getSystemTime() override;
    bool setSystemTime(const std::string& isoTime) override;
    std::string getTimezone() override;
    bool setTimezone(const std::string& timezone) override;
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
    // Every change of the system runs under it, so two requests never
    // interleave their commands.
    std::mutex writeMutex;

    // ---- network helpers ----

    // ---- end of network helpers ----

    // ---- time and system helpers ----

    // ---- end of time and system helpers ----
};

}  // namespace veltra::qevo
