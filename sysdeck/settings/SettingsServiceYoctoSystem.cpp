/*
 * Reads and changes the host name of the Yocto image and answers the device-level requests for
 * identity, reboot, shutdown and ping. A rename holds writeMutex and goes in a fixed order: the
 * hostname file, the hosts file, then the running system through the hostname command. It ends at
 * the first step that fails.
 */
#include "sysdeck/settings/BackendConstants.h"
#include "sysdeck/settings/BackendSupport.h"
#include "sysdeck/settings/SettingsServiceYocto.h"

#include <spdlog/spdlog.h>

namespace veltra::qevo {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

SysInfo SettingsServiceYocto::getSysInfo() {
    std::error_code error;
    const std::string file(yocto::kHostnameFile);
    // A missing file gives an empty host name, which replaceHostName then treats as nothing to
    // replace.
    return SysInfo{"", "", utilities->exists(file, error) ? readWithoutTrailingNewline(*utilities, file) : std::string()};
}

std::string SettingsServiceYocto::replaceHostName(const std::string& hosts, const std::string& oldName,
                                                  const std::string& newName) {
    if (oldName.empty()) {
        return hosts;
    }
    std::string result;
    for (const std::string& line : splitString(hosts, '\n')) {
        std::string out;
        std::size_t at = 0;
        bool addressField = true;
        while (at < line.size() && line[at] != '#') {
            if (isBlank(line[at])) {
                out += line[at++];
                continue;
            }
            std::size_t end = at;
            while (end < line.size() && !isBlank(line[end]) && line[end] != '#') {
                ++end;
            }
            const std::string field = line.substr(at, end - at);
            out += !addressField && field == oldName ? newName : field;
            addressField = false;
            at = end;
        }
        out += line.substr(at);
        result += out + "\n";
    }
    // The loop ends each line with a newline, so the last one is taken off again when the input
    // had none.
    if (!hosts.empty() && hosts.back() != '\n') {
        result.pop_back();
    }
    return result;
}

bool SettingsServiceYocto::setSysInfo(const std::string& hostName) {
    if (!isSettableHostName(*utilities, hostName)) {
        spdlog::error("setSysInfo() - hostname {} invalid!", hostName);
        return false;
    }
    // Locked before the current name is read, so two renames cannot start from the same old name.
    std::lock_guard lock(writeMutex);
    const std::string current = getSysInfo().hostName;
    if (current == hostName) {
        return true;
    }
    // /etc/hosts is read before anything changes: a file that is there but
    // cannot be read is never rewritten (its text would be lost), and one
    // that is missing is not created.
    const std::string hostsFile(yocto::kHostsFile);
    std::error_code error;
    const std::optional<std::string> hosts = utilities->tryReadFile(hostsFile);
    // A symlink counts as present whatever exists() says of it, so a link that cannot be read
    // stops the rename.
    const bool hostsPresent = hosts || utilities->exists(hostsFile, error) || utilities->isSymlink(hostsFile, error);
    if (!hosts && hostsPresent) {
        spdlog::error("setSysInfo() - Could not read {}; nothing changed", hostsFile);
        return false;
    }
    const std::string hostnameFile(yocto::kHostnameFile);
    if (!utilities->writeFile(hostnameFile, hostName + "\n")) {
        spdlog::error("setSysInfo() - Could not write to {}", hostnameFile);
        return false;
    }
    // The old name was read before the hostname file was overwritten; read here, it would be the
    // new name and match nothing.
    if (hosts && !utilities->writeFile(hostsFile, replaceHostName(*hosts, current, hostName))) {
        spdlog::error("setSysInfo() - Could not write to {}", hostsFile);
        return false;
    }
    // The name passed the host-name validator: letters, digits, '-' and '.'.
    const ProcessResult result = utilities->execProcess(std::string(kSudoPrefix) + "hostname " + hostName, "", 4);
    if (result.exitStatus != 0) {
        spdlog::error("setSysInfo() - sethostname(\"{}\") failed with error {}", hostName, result.error);
        return false;
    }
    return true;
}

DeviceIdentity SettingsServiceYocto::getDeviceIdentification() { return fixedDeviceIdentity(machineId(*utilities)); }

bool SettingsServiceYocto::reboot() { return launchDelayed(*utilities, "reboot", "Could not reboot!"); }

bool SettingsServiceYocto::shutdown() { return launchDelayed(*utilities, "shutdown", "Could not shutdown!"); }

// This back-end sends no ping: the result is -1 for any host and interface.
int SettingsServiceYocto::ping(std::string_view, std::string_view) { return -1; }

}  // namespace veltra::qevo
