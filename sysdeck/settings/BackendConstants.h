#pragma once

// Fixed paths, interface names and identity texts of the two back-ends. The
// paths are the gateway's own; ServiceUtilities puts them below SystemRoot.

#include <string_view>

namespace veltra::qevo {

namespace yocto {
inline constexpr std::string_view kHostnameFile = "/etc/hostname";
inline constexpr std::string_view kHostsFile = "/etc/hosts";
inline constexpr std::string_view kNtpConfFile = "/etc/ntp.conf";
inline constexpr std::string_view kLocaltimeLink = "/data/etc/time/localtime";
inline constexpr std::string_view kTimezoneFile = "/etc/timezone";
// Present while NTP is switched off.
inline constexpr std::string_view kNtpOffMarker = "/var/lib/ntpd/disable-ntpd";
// The new zone link while it is made, beside kLocaltimeLink.
inline constexpr std::string_view kLocaltimeLinkInProgress = "/data/etc/time/localtime.new";
inline constexpr std::string_view kBridgeInterface = "br0";
inline constexpr std::string_view kBridgeMember = "eth0";
inline constexpr std::string_view kSecondInterface = "eth1";
inline constexpr std::string_view kBridgeDhcpClientAddress = "192.168.3.11/24";
inline constexpr std::string_view kSecondDhcpClientAddress = "192.168.4.11/24";
// The shadow and committed files live here; the image makes the committed
// ones the active ones below kActiveNetworkDirectory.
inline constexpr std::string_view kNetworkUnitDirectory = "/data/lib/systemd/network";
inline constexpr std::string_view kActiveNetworkDirectory = "/lib/systemd/network";
inline constexpr std::string_view kShadowSuffix = "-shadow";
inline constexpr std::string_view kLicenseRoot = "/usr/share/licenses";
inline constexpr std::string_view kEarliestSystemTime = "2000-01-01T00:00:00Z";
}  // namespace yocto

namespace debian {
inline constexpr std::string_view kHostnameFile = "/etc/hostname";
inline constexpr std::string_view kTimesyncdConfFile = "/etc/systemd/timesyncd.conf";
inline constexpr std::string_view kBridgeInterface = "br0";
inline constexpr std::string_view kFirstBridgedPort = "lan1";
inline constexpr std::string_view kSecondBridgedPort = "lan2";
inline constexpr std::string_view kLicenseRoot = "/usr/share/licenses";
inline constexpr std::string_view kEarliestSystemTime = "2000-01-01T00:00:00Z";
inline constexpr std::string_view kWiredConnectionType = "802-3-ethernet";
inline constexpr std::string_view kWirelessConnectionType = "802-11-wireless";
inline constexpr std::string_view kBridgeConnectionType = "bridge";
}  // namespace debian

// The device identity both back-ends report.
namespace identity {
inline constexpr std::string_view kVendorName = "VELTRA GmbH";
inline constexpr std::string_view kVendorUrl = "https://www.veltra.example";
inline constexpr std::string_view kProductName = "KTQ RX-PL-00731-05";
inline constexpr std::string_view kProductId = "KTQ417X";
inline constexpr std::string_view kDeviceClass = "QEVO Base Unit";
inline constexpr std::string_view kProductInstanceUri =
    "https://products.veltra.example/KTQ%20RX-PL-00731-05/KTQ417X/DE12345678ABC";
inline constexpr std::string_view kHardwareRevision = "1.0";
inline constexpr std::string_view kMachineIdFile = "/etc/machine-id";
}  // namespace identity

// Where both images keep their time zones.
inline constexpr std::string_view kZoneInfoRoot = "/usr/share/zoneinfo/";

// An interface alone in its /32 network reaches nobody.
inline constexpr std::string_view kRefusedNetmask = "255.255.255.255";

// Every privileged command runs as this prefix plus the command, never asking for a password.
inline constexpr std::string_view kSudoPrefix = "sudo -n ";

}  // namespace veltra::qevo
