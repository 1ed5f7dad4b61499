#include "sysdeck/settings/BackendConstants.h"
#include "sysdeck/settings/BackendSupport.h"
#include "sysdeck/settings/IniFile.h"
#include "sysdeck/settings/SettingsServiceDebian.h"

#include <date/date.h>
#include <spdlog/spdlog.h>

#include <optional>

namespace veltra::qevo {

namespace {

// Ends in a blank because callers append the subcommand directly.
constexpr std::string_view kTimedatectl = "timedatectl --no-pager --no-ask-password ";
constexpr int kCommandTimeoutSeconds = 4;

// What timesyncd uses when the file names no server: the distribution's pool.
const std::vector<std::string>& defaultNtpServers() {
    static const std::vector<std::string> servers = {"0.debian.pool.ntp.org", "1.debian.pool.ntp.org",
                                                     "2.debian.pool.ntp.org", "3.debian.pool.ntp.org"};
    return servers;
}

// The value of the first line of `timedatectl show` that starts with `prefix`.
std::optional<std::string> timedatectlProperty(IServiceUtilities& utilities, std::string_view prefix,
                                               const char* whenMissing) {
    const ProcessResult result =
        utilities.execProcess(std::string(kTimedatectl) + "show", "", kCommandTimeoutSeconds);
    if (failed(result)) {
        spdlog::error("'timedatectl show' failed with error: {}", result.error);
        return std::nullopt;
    }
    for (const std::string& line : splitString(result.output, '\n')) {
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
        }
    }
    spdlog::warn("{}", whenMissing);
    return std::nullopt;
}

}  // namespace

bool SettingsServiceDebian::setSystemTime(const std::string& isoTime) {
    return answerWithoutThrowing("setSystemTime", false, [&] {
        IServiceUtilities::Milliseconds time;
        if (!parseSettableTime(*utilities, isoTime, debian::kEarliestSystemTime, time)) {
            return false;
        }
        // Our own formatting of a parsed time: digits, '-', ':', '.' and one
        // blank, so the single quotes hold it safely.
        const std::string command =
            sudo("TZ=UTC " + std::string(kTimedatectl) + "set-time '" + date::format("%F %T", time) + "'");
        spdlog::info("set-time-cmd-line: {}", command);
        std::lock_guard lock(writeMutex);
        const ProcessResult result = utilities->execProcess(command, "", kCommandTimeoutSeconds);
        if (failed(result)) {
            spdlog::error("{} failed with error: {}", command, result.error);
            return false;
        }
        return true;
    });
}

std::string SettingsServiceDebian::getTimezone() {
    return answerWithoutThrowing("getTimezone", std::string(), [&] {
        // An empty answer covers both a failed command and a missing property; only the log tells
        // them apart.
        return timedatectlProperty(*utilities, "Timezone=", "Could not determine timezone!").value_or("");
    });
}

bool SettingsServiceDebian::isSettableTimezone(const std::string& timezone) {
    return answerWithoutThrowing("isSettableTimezone", false, [&] {
        // Only installed zones go on, as on the Yocto image; the quoting keeps
        // even an odd file name one literal argument.
        if (!isInstalledZone(kZoneInfoRoot, timezone)) {
            spdlog::error("Specified timezone: {} does not exist!", timezone);
            return false;
        }
        return true;
    });
}

bool SettingsServiceDebian::setTimezone(const std::string& timezone) {
    return answerWithoutThrowing("setTimezone", false, [&] {
        if (!isSettableTimezone(timezone)) {
            return false;
        }
        const std::string command =
            sudo(std::string(kTimedatectl) + "set-timezone \"" + escapeForDoubleQuotes(timezone) + "\"");
        std::lock_guard lock(writeMutex);
        return runLogged(*utilities, command, kCommandTimeoutSeconds);
    });
}

bool SettingsServiceDebian::isNtpSynchronized() {
    return answerWithoutThrowing("isNtpSynchronized", false, [&] {
        // An empty optional never equals "yes", so a failed query answers false, just like a real
        // "no".
        return timedatectlProperty(*utilities, "NTPSynchronized=",
                                   "Could not determine whether NTP client is synchronized!") == "yes";
    });
}

bool SettingsServiceDebian::isNtpEnabled() {
    return answerWithoutThrowing("isNtpEnabled", false, [&] {
        return timedatectlProperty(*utilities, "NTP=", "Could not determine whether NTP client is enabled!") ==
               "yes";
    });
}

bool SettingsServiceDebian::setNtpEnabled(bool enable) {
    return answerWithoutThrowing("setNtpEnabled", false, [&] {
        std::lock_guard lock(writeMutex);
        return runLogged(*utilities, sudo(std::string(kTimedatectl) + "set-ntp " + (enable ? "true" : "false")),
                         kCommandTimeoutSeconds);
    });
}

std::vector<std::string> SettingsServiceDebian::getNtpServers() {
    // A file that is there but not valid INI is an error of its own, raised
    // to the caller: it must not read as "no servers configured".
    std::optional<IniError> broken;
    std::vector<std::string> servers = answerWithoutThrowing("getNtpServers", std::vector<std::string>(), [&] {
        const std::string path(debian::kTimesyncdConfFile);
        const std::string text = utilities->readFile(path);
        // Empty text gives an empty list, not the defaults; those are for a file that has content
        // but no NTP value.
        if (text.empty()) {
            spdlog::warn("Could not read NTP servers from {}", path);
            return std::vector<std::string>();
        }
        IniFile ini;
        try {
            ini = IniFile::parse(text);
        } catch (const IniError& e) {
            spdlog::error("getNtpServers() - Could not parse {} Exception: {}", path, e.what());
            // Thrown from here, the error would end as the fallback list, so a copy is carried out
            // of the lambda and thrown after it.
            broken = e;
            return std::vector<std::string>();
        }
        const std::string value = ini.get("Time", "NTP");
        return value.empty() ? defaultNtpServers() : splitString(value, ' ');
    });
    if (broken) {
        throw *broken;
    }
    return servers;
}

bool SettingsServiceDebian::setNtpServers(const std::vector<std::string>& servers, bool applyNow) {
    return answerWithoutThrowing("setNtpServers", false, [&] {
        if (!isUsableNtpServerList(*utilities, servers)) {
            return false;
        }
        const std::string path(debian::kTimesyncdConfFile);
        std::lock_guard lock(writeMutex);
        IniFile ini;
        try {
            ini = IniFile::parse(utilities->readFile(path));
        } catch (const IniError& e) {
            spdlog::error("setNtpServers() - Could not open/parse {} Exception: {}", path, e.what());
            return false;
        }
        ini.set("Time", "NTP", joinStrings(servers, " "));
        if (!utilities->writeFile(path, ini.toString())) {
            return false;
        }
        if (!applyNow) {
            return true;
        }
        const ProcessResult result =
            utilities->execProcess(sudo("systemctl restart systemd-timesyncd"), "", kCommandTimeoutSeconds);
        if (failed(result)) {
            spdlog::error("Could not restart systemd-timesyncd! Error: {}", result.error);
            return false;
        }
        return true;
    });
}

}  // namespace veltra::qevo
