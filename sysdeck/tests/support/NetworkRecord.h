/*
 * Builds an interface record from a mode and optional address data, so a test names just the
 * fields it needs.
 */
#pragma once

// One interface record as a network request hands it to a back-end.

#include "sysdeck/settings/ISettingsService.h"

#include <string>
#include <vector>

namespace sysdecktest {

// Values go in unchecked, and dnsMode is not derived from dns: with servers given and the mode
// left out, the record carries those servers together with OFF.
inline veltra::qevo::NetInterfaceConfig networkRecord(veltra::qevo::NetConfMode mode, const std::string& address = "",
                                                      const std::string& netmask = "", const std::string& gateway = "",
                                                      std::vector<std::string> dns = {},
                                                      veltra::qevo::DNSMode dnsMode = veltra::qevo::OFF) {
    veltra::qevo::NetInterfaceConfig config;
    config.ipConf = mode;
    config.dnsMode = dnsMode;
    config.address = address;
    config.netmask = netmask;
    config.gateway = gateway;
    config.dns = std::move(dns);
    return config;
}

}  // namespace sysdecktest
