#include "sysdeck/settings/BackendSupport.h"

#include "common/fs/ResolveLinks.h"
#include "common/fs/WriteFile.h"
#include "sysdeck/settings/BackendConstants.h"
#include "sysdeck/settings/ServiceUtilities.h"
#include "sysdeck/settings/SystemRoot.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// ("./Europe/Berlin", "Europe//Berlin") is stored and read back; and no
// control character (a NUL would end the name where the kernel reads it, a
// line feed would add a line to /etc/timezone).
bool isCanonicalZoneName(const std::string& zone) {
    if (zone.empty() || std::any_of(zone.begin(), zone.end(), [](char c) {
            return std::iscntrl(static_cast<unsigned char>(c)) != 0;
        })) {
        return false;
    }
    for (const std::string& component : splitString(zone + "/", '/')) {
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
    }
    return true;
}

// Trees beside the zones that are no choice for this clock: "posix/" holds
// the same zones again under a second name (on Debian a tree of links to
// them), "right/" their variants that count leap seconds, which a clock kept
// in POSIX time (as the kernel's is) must not be read with.
bool isInZoneVariantTree(const std::string& zone) {
    return zone.starts_with("posix/") || zone.starts_with("right/");
}

// An open descriptor, closed when replaced or left.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(-1); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace

bool isInstalledZone(std::string_view zoneInfoRoot, const std::string& zone) {
    if (!isCanonicalZoneName(zone) || isInZoneVariantTree(zone)) {
        return false;
    }
    // Component by component from the zone directory, following no link: a
    // link may lead out of the directory ("localtime" -> /etc/localtime, the
    // very link the zone is set through) or be swapped between this check
    // and the use; what is accepted is a plain file below the directory.
    const std::vector<std::string> components = splitString(zone, '/');
    Descriptor directory(::open(SystemRoot::path(zoneInfoRoot).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; directory.get() >= 0 && i + 1 < components.size(); ++i) {
        directory.reset(
            ::openat(directory.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (directory.get() < 0) {
        return false;
    }
    // Non-blocking, so a FIFO planted under a zone's name cannot hold the request.
    const Descriptor file(
        ::openat(directory.get(), components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    // Beside the zones lie tables and lists (zone.tab, leapseconds): a zone
    // file starts with the zone-information magic.
    constexpr std::string_view kZoneMagic = "TZif";
    char magic[kZoneMagic.size()] = {};
    return ::pread(file.get(), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
           std::string_view(magic, sizeof magic) == kZoneMagic;
}

void removeLeftoversOfKilledWrites(const std::vector<std::string>& osPaths) {
    for (const std::string& osPath : osPaths) {
        const std::optional<std::filesystem::path> file =
            fsutil::resolveLinks(SystemRoot::path(osPath), SystemRoot::root());
        if (!file) {
            continue;
        }
        const std::string name = file->filename().string();
        const auto isThisFile = [&](std::string_view target) { return target == name; };
        for (const std::filesystem::path& removed : fsutil::removeStaleTemporaryFiles(file->parent_path(), isThisFile)) {
            spdlog::info("Removed {}, left by a write of {} that did not end", removed.string(), osPath);
        }
    }
}

std::string sudo(std::string_view command) { return std::string(kSudoPrefix) + std::string(command); }

bool failed(const ProcessResult& result) { return result.exitStatus != 0; }

bool runLogged(IServiceUtilities& utilities, const std::string& command, int timeoutSeconds,
               spdlog::level::level_enum level) {
    const ProcessResult result = utilities.execProcess(command, "", timeoutSeconds);
    if (failed(result)) {
        spdlog::log(level, "'{}' failed with error: {}", command, result.error);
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
