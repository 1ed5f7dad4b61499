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
