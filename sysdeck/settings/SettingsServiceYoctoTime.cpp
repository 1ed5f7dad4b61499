/*
 * Sets the clock, the time zone and NTP of the Yocto image through files, a symlink and commands
 * run with sudo. The zone is kept twice, as the localtime link and as a text file, and setTimezone
 * changes both together. Whether NTP is on is kept as a marker file, whose absence means on. The
 * setters hold writeMutex while they change the system; the getters take no lock.
 */
#include "sysdeck/settings/BackendConstants.h"
#include "sysdeck/settings/BackendSupport.h"
#include "sysdeck/settings/SettingsServiceYocto.h"
#include "sysdeck/settings/SystemRoot.h"

#include <date/date.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <regex>

namespace veltra::qevo {

namespace {

// ntpConfText writes this address as the fallback server and adds a fudge line for it. That fudge
// line is how getNtpServers tells it from the configured servers.
constexpr std::string_view kLocalClockServer = "127.127.1.0";
constexpr const char* kFudgePattern = R"(\bfudge\s+([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)\s+stratum\b)";
// Group 1 ends at the next blank, so "server ntp1.lan iburst" gives ntp1.lan. The closing \b also
// leaves out punctuation at the end, such as a final dot.
constexpr const char* kServerPattern = R"(\bserver\s+(\S+)\b)";

}  // namespace

bool SettingsServiceYocto::setSystemTime(const std::string& isoTime) {
    IServiceUtilities::Milliseconds time;
    if (!parseSettableTime(*utilities, isoTime, yocto::kEarliestSystemTime, time)) {
        return false;
    }
    // The text is our own formatting of a parsed time: digits, '-', ':', '.' and one blank.
    const std::string formatted = date::format("%F %T", time);
    // The formatted time carries a fraction, as in 12:30:00.250. cut keeps the part before the
    // dot, so the clock is set to whole seconds, cut off and not rounded.
    const std::string setDate = sudo("date -u -s \"$(echo '" + formatted + "' | cut -d. -f1)\"");
    const std::string setHardwareClock = sudo("/sbin/hwclock -u -w");
    std::lock_guard lock(writeMutex);
    // The order matters: hwclock -w copies the system clock into the hardware clock, so run first
    // it would store the old time. When date fails, hwclock is not run.
    for (const std::string& command : {setDate, setHardwareClock}) {
        const ProcessResult result = utilities->execProcess(command, "", 4);
        if (failed(result)) {
            spdlog::error("{} failed with error: {}", command, result.error);
            return false;
        }
    }
    return true;
}

std::string SettingsServiceYocto::getTimezone() {
    const std::string link(yocto::kLocaltimeLink);
    std::error_code error;
    if (!utilities->isSymlink(link, error)) {
        spdlog::error("{} does not exist or is not a symlink. Error: {}", link, error.message());
        return {};
    }
    const std::string target = utilities->readSymlink(link, error);
    if (target.empty()) {
        spdlog::error("Could not read symlink for {}! Error: {}", link, error.message());
        return {};
    }
    // With position 0 rfind can match only at the very start, which makes this a prefix test.
    if (target.rfind(kZoneInfoRoot, 0) != 0) {
        spdlog::error("Unexpected TZ path! Was expecting {}", kZoneInfoRoot);
        return {};
    }
    // The reverse of setTimezone, which links to the zone root plus the name: a link to
    // Europe/Berlin below that root reads back as "Europe/Berlin".
    return target.substr(kZoneInfoRoot.size());
}

bool SettingsServiceYocto::replaceZoneLink(const std::string& zoneFile) {
    // A new link beside the old one, renamed over it: readers never find the
    // zone missing, and a failure leaves the old zone in place.
    const std::string link(yocto::kLocaltimeLink);
    const std::string temporary(yocto::kLocaltimeLinkInProgress);
    std::error_code error;
    // A symlink cannot be created under a name that is taken, so a leftover temporary link goes
    // first.
    utilities->remove(temporary, error);
    utilities->createSymlink(zoneFile, temporary, error);
    if (!error) {
        // The rename replaces the link itself and not the zone file it points to. It bypasses the
        // utilities, so both paths are mapped below SystemRoot here; without that a test would
        // change the machine it runs on.
        std::filesystem::rename(SystemRoot::path(temporary), SystemRoot::path(link), error);
    }
    if (error) {
        spdlog::error("Could not create symlink {} to {}  Error: {}", link, zoneFile, error.message());
        std::error_code ignored;
        utilities->remove(temporary, ignored);
        return false;
    }
    return true;
}

bool SettingsServiceYocto::isSettableTimezone(const std::string& timezone) {
    if (!isInstalledZone(kZoneInfoRoot, timezone)) {
        spdlog::error("Specified timezone: {} does not exist!", timezone);
        return false;
    }
    return true;
}

bool SettingsServiceYocto::setTimezone(const std::string& timezone) {
    if (!isSettableTimezone(timezone)) {
        return false;
    }
    const std::string zoneFile = std::string(kZoneInfoRoot) + timezone;
    spdlog::info("timezone file: {}", zoneFile);
    std::lock_guard lock(writeMutex);
    std::error_code error;
    const std::string link(yocto::kLocaltimeLink);
    // Stays empty when there was no link; after a failed write there is then nothing to put back.
    const std::string before = utilities->isSymlink(link, error) ? utilities->readSymlink(link, error) : "";
    if (!replaceZoneLink(zoneFile)) {
        return false;
    }
    if (!utilities->writeFile(std::string(yocto::kTimezoneFile), timezone + "\n")) {
        // Both name the zone: the link goes back, so the two never disagree.
        spdlog::error("Could not write to {}", yocto::kTimezoneFile);
        if (!before.empty() && !replaceZoneLink(before)) {
            spdlog::error("Could not put back {} -> {}; it names {} now", link, before, zoneFile);
        }
        return false;
    }
    return true;
}

bool SettingsServiceYocto::isNtpSynchronized() {
    // systemctl's exit status is the whole answer: true means that the ntpd unit is active.
    return !failed(utilities->execProcess(sudo("systemctl is-active --quiet ntpd"), "", 2));
}

bool SettingsServiceYocto::isNtpEnabled() {
    std::error_code error;
    return !utilities->exists(std::string(yocto::kNtpOffMarker), error);
}

bool SettingsServiceYocto::setNtpEnabled(bool enable) {
    const std::string marker(yocto::kNtpOffMarker);
    std::lock_guard lock(writeMutex);
    std::error_code error;
    if (enable) {
        // As "rm -f marker && start": with the marker still there ntpd would
        // run while NTP reads as off.
        utilities->remove(marker, error);
        if (error) {
            spdlog::error("Could not enable and start ntpd! Error: {}", error.message());
            return false;
        }
        const ProcessResult result = utilities->execProcess(sudo("systemctl start ntpd"), "", 3);
        if (failed(result)) {
            spdlog::error("Could not enable and start ntpd! Error: {}", result.error);
            return false;
        }
        return true;
    }
    const ProcessResult result = utilities->execProcess(sudo("systemctl stop ntpd"), "", 3);
    // The marker is written only after a successful stop. If the stop fails, || skips the write
    // and NTP goes on reading as on.
    if (failed(result) || !utilities->writeFile(marker, "")) {
        spdlog::error("Could not stop/disable ntpd! Error: {}", result.error);
        return false;
    }
    return true;
}

std::vector<std::string> SettingsServiceYocto::getNtpServers() {
    std::vector<std::string> servers;
    const std::string text = utilities->readFile(std::string(yocto::kNtpConfFile));
    if (text.empty()) {
        return servers;
    }
    std::vector<std::string> lines;
    // Comment lines have to go before the search, which matches anywhere in a line: "# server a"
    // would otherwise count as a server.
    for (const std::string& line : splitString(text, '\n')) {
        const auto first = line.find_first_not_of(' ');
        if (first != std::string::npos && line[first] != '#') {
            lines.push_back(line.substr(first));
        }
    }
    try {
        const std::regex& fudge = compiledPattern(kFudgePattern);
        const std::regex& server = compiledPattern(kServerPattern);
        std::string localClock;
        std::smatch match;
        // Two passes, because the fudge line follows the server line it marks. In a single pass
        // the local clock would already be in the list when its fudge line is found. Without a
        // fudge line localClock stays empty and filters nothing, as a matched server has at least
        // one character.
        for (const std::string& line : lines) {
            if (std::regex_search(line, match, fudge)) {
                localClock = match[1];
            }
        }
        for (const std::string& line : lines) {
            if (std::regex_search(line, match, server) && match[1] != localClock) {
                servers.push_back(match[1]);
            }
        }
    } catch (const std::regex_error& e) {
        spdlog::error("getNtpServers() - regex error: {}", e.what());
    }
    return servers;
}

std::string SettingsServiceYocto::ntpConfText(const std::vector<std::string>& servers) {
    std::string text =
        "# This is the most basic ntp configuration file\n"
        "# The driftfile must remain in a place specific to this\n"
        "# machine - it records the machine specific clock error\n"
        "driftfile /var/lib/ntp/drift\n"
        "# This should be a server that is close (in IP terms)\n"
        "# to the machine.  Add other servers as required.\n"
        "# Unless you un-comment the line below ntpd will sync\n"
        "# only against the local system clock.\n"
        "#\n";
    // The servers keep the order of the list; with an empty list the local clock is the only
    // source in the text.
    for (const std::string& server : servers) {
        text += "server " + server + "\n";
    }
    // getNtpServers depends on the form of this fudge line. If it no longer matched kFudgePattern,
    // the local clock would be listed among the configured servers.
    text +=
        "#\n"
        "# Using local hardware clock as fallback\n"
        "# Disable this when using ntpd -q -g -x as ntpdate or it will sync to itself\n"
        "server " + std::string(kLocalClockServer) + "\n"
        "fudge " + std::string(kLocalClockServer) + " stratum 14\n"
        "# Defining a default security setting\n"
        "restrict default";
    return text;
}

bool SettingsServiceYocto::setNtpServers(const std::vector<std::string>& servers, bool applyNow) {
    if (!isUsableNtpServerList(*utilities, servers)) {
        return false;
    }
    const std::string path(yocto::kNtpConfFile);
    std::lock_guard lock(writeMutex);
    if (!utilities->writeFile(path, ntpConfText(servers))) {
        spdlog::error("Could not write to {}", path);
        return false;
    }
    spdlog::info("NTP configuration {} successfully changed.", path);
    // Without applyNow only the file changes, and a running ntpd keeps the servers it has loaded.
    // A failed reload returns false with the new file already in place.
    if (applyNow) {
        const ProcessResult result = utilities->execProcess(sudo("systemctl reload-or-restart ntpd"), "", 4);
        if (failed(result)) {
            spdlog::error("Could not reload-or-restart ntpd! Error: {}", result.error);
            return false;
        }
    }
    return true;
}

}  // namespace veltra::qevo
