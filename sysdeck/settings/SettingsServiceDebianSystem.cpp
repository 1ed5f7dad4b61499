#include "sysdeck/settings/BackendConstants.h"
#include "sysdeck/settings/BackendSupport.h"
#include "sysdeck/settings/SettingsServiceDebian.h"

#include <spdlog/spdlog.h>

#include <csignal>

namespace veltra::qevo {

namespace {

constexpr int kCommandTimeoutSeconds = 4;
// ping waits this long for the one reply; the time-out around the whole
// command also covers a slow name lookup.
constexpr int kPingReplyWaitSeconds = 2;
constexpr int kPingTimeoutSeconds = 10;

}  // namespace

SysInfo SettingsServiceDebian::getSysInfo() {
    return answerWithoutThrowing("getSysInfo", SysInfo{}, [&] {
        return SysInfo{"", "", readWithoutTrailingNewline(*utilities, debian::kHostnameFile)};
    });
}

bool SettingsServiceDebian::setSysInfo(const std::string& hostName) {
    return answerWithoutThrowing("setSysInfo", false, [&] {
        if (!isSettableHostName(*utilities, hostName)) {
            spdlog::error("setSysInfo() - hostname {} invalid!", hostName);
            return false;
        }
        std::lock_guard lock(writeMutex);
        if (readWithoutTrailingNewline(*utilities, debian::kHostnameFile) == hostName) {
            return true;
        }
        // The name passed the host-name validator: letters, digits, '-' and '.'.
        if (!runLogged(*utilities, sudo("hostnamectl --no-ask-password set-hostname " + hostName),
                       kCommandTimeoutSeconds, spdlog::level::err)) {
            return false;
        }
        // The name is changed already; the certificate check and the name
        // announcement follow it, and their failures do not undo it.
        runLogged(*utilities, sudo(LV_SEALKEEPER_PROGRAM " --trigger-check"), kCommandTimeoutSeconds, spdlog::level::warn);
        runLogged(*utilities, sudo("/usr/bin/systemctl restart avahi-daemon"), kCommandTimeoutSeconds, spdlog::level::warn);
        return true;
    });
}

DeviceIdentity SettingsServiceDebian::getDeviceIdentification() {
    return answerWithoutThrowing("getDeviceIdentification", fixedDeviceIdentity(""),
                                 [&] { return fixedDeviceIdentity(machineId(*utilities)); });
}

bool SettingsServiceDebian::reboot() {
    return answerWithoutThrowing("reboot", false, [&] {
        std::lock_guard lock(writeMutex);
        return launchDelayed(*utilities, "reboot", "Could not reboot!");
    });
}

bool SettingsServiceDebian::shutdown() {
    return answerWithoutThrowing("shutdown", false, [&] {
        std::lock_guard lock(writeMutex);
        return launchDelayed(*utilities, "shutdown", "Could not shutdown!");
    });
}

int SettingsServiceDebian::ping(std::string_view host, std::string_view interfaceName) {
    return answerWithoutThrowing("ping", -1, [&] {
        const std::string target(host);
        const std::string device(interfaceName);
        // A target starting with '-' would be read by ping as an option.
        if (!utilities->isValidInterfaceName(device) || !utilities->isValidNtpServer(target) ||
            target.front() == '-') {
            return -1;
        }
        // Both passed their validators; the quotes keep them one word each all the same.
        const std::string command = "ping -c 1 -W " + std::to_string(kPingReplyWaitSeconds) + " -I " +
                                    quoteForShell(device) + " " + quoteForShell(target) + " > /dev/null 2>&1";
        const ProcessResult result = utilities->execProcess(command, "", kPingTimeoutSeconds);
        if (result.exitStatus == 0) {
            return 0;
        }
        if (result.exitStatus < 0) {
            // Stopped at its time-out: answered as a ping ended by the stop
            // signal, never as -1, which would call the request itself bad.
            spdlog::warn("ping() - no answer from {} through {} within {} s", target, device, kPingTimeoutSeconds);
            return static_cast<int>(SIGTERM);
        }
        // Encoded as a wait status, as callers of this back-end have always seen it.
        return result.exitStatus << 8;
    });
}

}  // namespace veltra::qevo
