/*
 * Checks settings before they are applied and builds and runs the privileged commands, reaching
 * the system mostly through the IServiceUtilities the caller passes in. Nothing is kept between
 * calls, so the functions need no particular order. The time and netmask checks log why they
 * refuse; the host-name, NTP and zone checks answer false silently and leave the report to the
 * caller. Command failures are judged by exit status alone.
 */
#include "sysdeck/settings/BackendSupport.h"

#include "sysdeck/settings/BackendConstants.h"
#include "sysdeck/settings/ServiceUtilities.h"
#include "sysdeck/settings/SystemRoot.h"

#include <algorithm>
#include <filesystem>

namespace veltra::qevo {

std::string readWithoutTrailingNewline(IServiceUtilities& utilities, std::string_view path) {
    std::string text = utilities.readFile(std::string(path));
    // Removes one newline at most: "abc\n\n" becomes "abc\n", and other trailing white space
    // stays.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

DeviceIdentity fixedDeviceIdentity(std::string serialNumber) {
    DeviceIdentity identity;
    identity.vendorName = identity::kVendorName;
    identity.vendorUrl = identity::kVendorUrl;
    identity.productName = identity::kProductName;
    identity.productId = identity::kProductId;
    identity.productInstanceUri = identity::kProductInstanceUri;
    identity.deviceClass = identity::kDeviceClass;
    identity.serialNumber = std::move(serialNumber);
    identity.hardwareRevision = identity::kHardwareRevision;
    return identity;
}

bool isSettableHostName(IServiceUtilities& utilities, const std::string& hostName) {
    constexpr std::size_t kMaxHostNameLength = 64;
    // The length tests come first, so the validator is not asked about an empty or overlong name.
    // size() counts bytes, not characters.
    return !hostName.empty() && hostName.size() <= kMaxHostNameLength && utilities.isValidHostname(hostName);
}

bool isUsableNtpServerList(IServiceUtilities& utilities, const std::vector<std::string>& servers) {
    // The test for an empty list is needed because all_of is true for an empty range.
    return !servers.empty() && std::all_of(servers.begin(), servers.end(), [&](const std::string& server) {
        return utilities.isValidHostname(server);
    });
}

std::string machineId(IServiceUtilities& utilities) {
    return readWithoutTrailingNewline(utilities, identity::kMachineIdFile);
}

bool launchDelayed(IServiceUtilities& utilities, std::string_view command, const char* failure) {
    // For "reboot" this gives sh -c 'sleep 5; sudo -n reboot now'>/dev/null 2>&1 &. The ampersand
    // lets the launching shell end at once, well within the 2-second limit, and the redirection
    // keeps the sleeping shell from holding the caller's output open. The status therefore covers
    // the launch, not the later command. The command stands inside single quotes and must not
    // contain one.
    const std::string line = "sh -c 'sleep 5; " + std::string(kSudoPrefix) + std::string(command) +
                             " now'>/dev/null 2>&1 &";
    if (utilities.execProcess(line, "", 2).exitStatus != 0) {
        spdlog::error("{}", failure);
        return false;
    }
    return true;
}

bool parseSettableTime(IServiceUtilities& utilities, const std::string& text, std::string_view earliest,
                       IServiceUtilities::Milliseconds& time) {
    // Writes straight into the caller's variable, so a time refused below as too early is still
    // left in it; use it only after true.
    if (!utilities.parseIsoTime(text, time)) {
        spdlog::error("Cannot parse ISO8601 time/date {}", text);
        return false;
    }
    IServiceUtilities::Milliseconds earliestTime;
    const std::string earliestText(earliest);
    if (!utilities.parseIsoTime(earliestText, earliestTime)) {
        spdlog::error("Cannot parse ISO8601 time/date {}", earliestText);
        return false;
    }
    // The limit itself is accepted: with 2000-01-01T00:00:00Z as earliest, that instant passes and
    // one second before it is refused.
    if (time < earliestTime) {
        spdlog::error("Setting a system time before 1st of Jan. 2000 is not allowed!");
        return false;
    }
    return true;
}

namespace {

// A zone name as the zone database spells it: components joined by single
// slashes, none empty, "." or "..", so no other spelling of the same file
// ("./Europe/Berlin", "Europe//Berlin") is stored and read back.
bool isCanonicalZoneName(const std::string& zone) {
    if (zone.empty()) {
        return false;
    }
    // The added slash closes the last component, so "Europe/" becomes "Europe//" and shows an
    // empty one; a leading slash does the same at the front.
    for (const std::string& component : splitString(zone + "/", '/')) {
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
    }
    return true;
}

}  // namespace

bool isInstalledZone(IServiceUtilities& utilities, std::string_view zoneInfoRoot, const std::string& zone) {
    // Must precede building the path: a name with ".." could otherwise lead out of the zone
    // directory.
    if (!isCanonicalZoneName(zone)) {
        return false;
    }
    const std::string zoneFile = std::string(zoneInfoRoot) + zone;
    std::error_code error;
    // The directory test goes to the file system directly and so has to apply SystemRoot itself,
    // while utilities takes the plain path. It is needed because "Europe" is a well-formed name
    // that exists, but as a folder of zones.
    if (std::filesystem::is_directory(SystemRoot::path(zoneFile), error) || !utilities.exists(zoneFile, error)) {
        return false;
    }
    // Beside the zones lie tables and lists (zone.tab, leapseconds): a zone
    // file starts with the zone-information magic.
    constexpr std::string_view kZoneMagic = "TZif";
    // rfind from position 0 tests the prefix alone. An unreadable file counts as empty text and is
    // refused.
    return utilities.tryReadFile(zoneFile).value_or("").rfind(kZoneMagic, 0) == 0;
}

std::string sudo(std::string_view command) { return std::string(kSudoPrefix) + std::string(command); }

bool failed(const ProcessResult& result) { return result.exitStatus != 0; }

bool runLogged(IServiceUtilities& utilities, const std::string& command, int timeoutSeconds,
               spdlog::level::level_enum level) {
    const ProcessResult result = utilities.execProcess(command, "", timeoutSeconds);
    if (failed(result)) {
        spdlog::log(level, "'{}' failed with error: {}", command, result.errorText);
        return false;
    }
    return true;
}

bool acceptsNetmask(const NetInterfaceConfig& config, HostNetmaskRule rule) {
    const bool addressIsSet = config.ipConf == MANUAL || config.ipConf == DHCPSERVER;
    const bool refusedHere = rule == HostNetmaskRule::RefusedInEveryMode || addressIsSet;
    if (refusedHere && config.netmask == kRefusedNetmask) {
        spdlog::error("setSystemdNetInfo() - invalid netmask in config");
        return false;
    }
    return true;
}

}  // namespace veltra::qevo
