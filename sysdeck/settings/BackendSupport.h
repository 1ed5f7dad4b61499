#pragma once

// Pieces both back-ends build the same way: the fixed identity, the delayed
// reboot and power-off, one-line system files, the checks of a host name,
// an NTP server list and a zone name, and the guard that keeps exceptions from
// reaching the REST layer.

#include "sysdeck/settings/ISettingsService.h"
#include "sysdeck/settings/IServiceUtilities.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::qevo {

// The file's text without one trailing newline; empty when it cannot be read.
std::string readWithoutTrailingNewline(IServiceUtilities& utilities, std::string_view path);

// The fixed identity texts with `serialNumber`.
DeviceIdentity fixedDeviceIdentity(std::string serialNumber);

// The machine id, the device's serial number; empty when it cannot be read.
std::string machineId(IServiceUtilities& utilities);

// Starts `command` ("reboot", "shutdown") five seconds from now in a shell of
// its own, so the answer leaves before the device goes down; logs `failure`
// and answers false when the launch itself fails.
bool launchDelayed(IServiceUtilities& utilities, std::string_view command, const char* failure);

// True when `hostName` may become the device's name: 1 to 64 characters that
// pass the host-name validator.
bool isSettableHostName(IServiceUtilities& utilities, const std::string& hostName);

// True when `servers` names at least one NTP server and every one passes the
// host-name validator.
bool isUsableNtpServerList(IServiceUtilities& utilities, const std::vector<std::string>& servers);

// True when `zone` is the canonical name of a zone installed below
// `zoneInfoRoot`: components joined by single slashes, none of them "." or
// "..", no control character, reaching a zone file (not a directory, not one
// of the tables beside) without passing a link, and not in the "posix/" or
// "right/" trees.
bool isInstalledZone(std::string_view zoneInfoRoot, const std::string& zone);

// `text` parsed as an ISO 8601 time that may be set: not before `earliest`.
// A refusal is logged with its reason.
bool parseSettableTime(IServiceUtilities& utilities, const std::string& text, std::string_view earliest,
                       IServiceUtilities::Milliseconds& time);

// Which records a back-end refuses for the netmask 255.255.255.255.
enum class HostNetmaskRule {
    RefusedInEveryMode,          // the Yocto image: whatever the mode
    RefusedWhereAnAddressIsSet,  // Debian images: manual and DHCP-server records only
};

// False, logged as "setSystemdNetInfo() - invalid netmask in config", when
// `config` carries the refused netmask in a mode that `rule` refuses it in.
bool acceptsNetmask(const NetInterfaceConfig& config, HostNetmaskRule rule);

// A write killed between making its temporary file and renaming it over the
// file (ServiceUtilities::writeFile) leaves that file behind, beside the file
// the path's links lead to. This removes those of the files `osPaths`, and
// nothing else; it is meant for start-up, before this process writes there.
void removeLeftoversOfKilledWrites(const std::vector<std::string>& osPaths);

// `command` run through sudo without ever asking for a password.
std::string sudo(std::string_view command);

// Whether a command did not end with status 0 (a time-out counts as failed).
bool failed(const ProcessResult& result);

// Runs `command` in no particular directory; a failure is logged at `level`
// as "'<command>' failed with error: <error output>" and answers false.
bool runLogged(IServiceUtilities& utilities, const std::string& command, int timeoutSeconds,
               spdlog::level::level_enum level = spdlog::level::err);

// Runs `body`; anything it throws is logged with the operation's name and
// answered with `failure`, so no exception reaches a connection thread.
template <class Result, class Body>
Result answerWithoutThrowing(const char* operation, Result failure, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        spdlog::error("{}() - unexpected error: {}", operation, e.what());
    } catch (...) {
        spdlog::error("{}() - unexpected error", operation);
    }
    return failure;
}

}  // namespace veltra::qevo
