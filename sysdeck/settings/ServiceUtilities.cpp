#include "sysdeck/settings/ServiceUtilities.h"

#include "common/fs/ReadFile.h"
#include "common/fs/ResolveLinks.h"
#include "common/fs/WriteFile.h"
#include "common/process/ChildProcess.h"
#include "sysdeck/settings/SystemRoot.h"

#include <date/date.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace veltra::qevo {

namespace fs = std::filesystem;

namespace {

// The caller's callback takes a std::string while the process layer hands out a string_view, so
// each chunk is copied. An absent callback becomes a handler that drops the chunk and leaves
// `collected` untouched; execProcess passes no handler at all instead, and its callers do read the
// text from the result.
proc::ChunkHandler adapt(OutputCallback callback) {
    if (!callback) {
        return [](std::string_view, std::string&) {};
    }
    return [callback = std::move(callback)](std::string_view chunk, std::string& collected) {
        callback(std::string(chunk), collected);
    };
}

ProcessResult runShell(const std::string& command, const std::string& workingDirectory, int timeoutSeconds,
                       proc::ChunkHandler onOutput, proc::ChunkHandler onError,
                       std::function<void(pid_t)> onStarted = {}) {
    proc::Command shell = proc::Command::shell(command);
    shell.workingDirectory = workingDirectory;
    shell.timeout = std::chrono::seconds(std::max(0, timeoutSeconds));
    shell.stopSignal = SIGTERM;
    shell.killGrace = std::chrono::seconds(ServiceUtilities::kKillGraceSeconds);
    shell.onOutput = std::move(onOutput);
    shell.onError = std::move(onError);
    shell.onStarted = std::move(onStarted);
    ProcessResult result = proc::run(shell);
    // The callers show the error text of a failed command: a start failure is part of it.
    result.error += result.startError;
    return result;
}

// To be called straight after the failing call, since later library calls may overwrite errno.
std::string systemError() { return std::strerror(errno); }

}  // namespace

// Compiling fills caches in the locale's ctype facet, which two threads
// compiling at once would both write; hence once, under a lock. A search
// fills the facet's narrowing cache a character at a time where the pattern
// has a class the engine looks up while it runs (\b, \w): that cache is
// filled whole here, under the same lock, so searches only read it.
const std::regex& compiledPattern(const char* pattern) {
    // Keyed by the pointer, not by the text: equal patterns at two addresses are two entries, and
    // a reused buffer would be given the expression of its former content.
    static std::mutex mutex;
    static std::map<const char*, std::unique_ptr<const std::regex>> compiled;
    std::lock_guard lock(mutex);
    auto& entry = compiled[pattern];
    // If the constructor throws, the null entry stays in the map and the next call with this
    // pattern tries again.
    if (!entry) {
        entry = std::make_unique<const std::regex>(pattern, std::regex::ECMAScript);
        char every[256];
        char narrowed[256];
        for (int c = 0; c < 256; ++c) {
            every[c] = static_cast<char>(c);
        }
        // The converted characters are not used; the call matters for its effect on the facet.
        std::use_facet<std::ctype<char>>(entry->getloc()).narrow(every, every + 256, '\0', narrowed);
    }
    // Entries are not removed while the process runs, so the reference stays valid after the lock
    // is released.
    return *entry;
}

namespace {

// This is a search, so it is the ^ and $ in a pattern that make it cover the whole text; a pattern
// without them would accept a text that merely contains a hit.
bool searchWholeText(const std::string& text, const char* pattern) {
    return std::regex_search(text, compiledPattern(pattern));
}

// The validators of outside input share this guard; the patterns are fixed.
template <class Check>
bool guardedValidation(const std::string& text, const char* logPrefix, Check check) {
    if (text.size() > kMaxValidatedLength) {
        return false;
    }
    // These exceptions count as a refusal: they are logged under the caller's prefix and the text
    // is reported as invalid.
    try {
        return check();
    } catch (const std::regex_error& e) {
        spdlog::error("{} - regex error: {}", logPrefix, e.what());
    } catch (const std::invalid_argument& e) {
        spdlog::warn("{} - invalid_argument: {}", logPrefix, e.what());
    } catch (const std::out_of_range& e) {
        spdlog::warn("{} - out_of_range: {}", logPrefix, e.what());
    }
    return false;
}

// Letters, digits and hyphens: eth0.10 is refused, and so is a name with a slash, which matters
// because names are put into /sys paths.
constexpr const char* kInterfacePattern = R"(^[a-zA-Z0-9-]+$)";
// Labels separated by dots, each beginning and ending with a letter or digit: "a-b.c1" passes,
// while "-a", "a-", "a..b" and the empty text do not.
constexpr const char* kHostnamePattern =
    R"(^(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]*[a-zA-Z0-9])\.)*([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9\-]*[A-Za-z0-9])$)";
constexpr const char* kComponentPattern = R"(^([A-Za-z0-9\-_\u00C0-\u00D6\u00D8-\u00f6\u00f8-\u00ff]*)$)";
constexpr const char* kNtpNamePattern = R"((^([a-zA-Z0-9-]+\.)*[a-zA-Z]{2,}+$))";
constexpr const char* kNtpAddressPattern = R"((^(\d{1,3}\.){3}\d{1,3}?$))";
// The first group is greedy, so the split falls at the last hyphen: "lib-foo-1.2" gives "lib-foo"
// and "1.2".
constexpr const char* kNameVersionPattern = R"(^(.*)-(.*)$)";

}  // namespace

// Reads the first blank-separated word and tries a closing Z, then a numeric offset such as
// +02:00. `time` is written on success alone, so after false it holds what the caller put there.
bool ServiceUtilities::parseIsoTime(const std::string& text, Milliseconds& time) {
    std::istringstream words(text);
    std::string token;
    words >> token;
    {
        std::istringstream in(token);
        Milliseconds parsed;
        in >> date::parse("%FT%TZ", parsed);
        if (!in.fail()) {
            time = parsed;
            return true;
        }
    }
    try {
        std::istringstream in(token);
        // Makes a failed parse throw, which the handler below turns into false; without it an
        // unset `parsed` would be stored as the result.
        in.exceptions(std::ios::failbit);
        Milliseconds parsed;
        in >> date::parse("%FT%T%Ez", parsed);
        time = parsed;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string ServiceUtilities::formatIsoTime(const SystemTime& time) {
    try {
        // A plain cast would round times before 1970 upwards; floor goes down for them too. The
        // millisecond precision puts three decimals into the seconds.
        return date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(time));
    } catch (const std::exception& e) {
        spdlog::info("conversion exception {}", e.what());
        return {};
    }
}

ProcessResult ServiceUtilities::execProcess(const std::string& command, const std::string& workingDirectory,
                                            const int& timeoutSeconds) {
    return runShell(command, workingDirectory, timeoutSeconds, {}, {});
}

ProcessResult ServiceUtilities::execProcessWithCallbacks(const std::string& command,
                                                         const std::string& workingDirectory,
                                                         const int& timeoutSeconds, OutputCallback onOutput,
                                                         OutputCallback onError) {
    return runShell(command, workingDirectory, timeoutSeconds, adapt(std::move(onOutput)), adapt(std::move(onError)));
}

// Standard output has no callback here. onStarted is given the pid, which the caller can pass to
// kill().
ProcessResult ServiceUtilities::execProcessInGroup(const std::string& command, const std::string& workingDirectory,
                                                   const int& timeoutSeconds, OutputCallback onError,
                                                   std::function<void(pid_t)> onStarted) {
    return runShell(command, workingDirectory, timeoutSeconds, {}, adapt(std::move(onError)), std::move(onStarted));
}

namespace {

// `osPath` below the root with the links of its last component followed
// inside the root too, so that a tree that stands for "/" reads the same
// file writeFile writes.
std::string resolvedBelowRoot(const char* osPath) {
    const std::string path = SystemRoot::path(osPath);
    const std::string root = SystemRoot::root();
    if (root == "/") {
        return path;  // the kernel follows the links itself
    }
    // The kernel would resolve an absolute link against the real "/", outside the substitute tree,
    // so links are followed by hand. When that gives no path, the unresolved one is used.
    return fsutil::resolveLinks(path, root).value_or(fs::path(path)).string();
}

}  // namespace

// Maps the path itself, so tryReadFile hands it over unmapped; a path mapped beforehand would go
// through the mapping twice.
int ServiceUtilities::open(const char* path, int flags) { return ::open(resolvedBelowRoot(path).c_str(), flags); }

// For flags with O_CREAT, where the kernel takes the permissions of a new file from `mode`,
// reduced by the umask.
int ServiceUtilities::open(const char* path, int flags, mode_t mode) {
    return ::open(resolvedBelowRoot(path).c_str(), flags, mode);
}

int ServiceUtilities::close(int fd) { return ::close(fd); }

ssize_t ServiceUtilities::read(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }

ssize_t ServiceUtilities::write(int fd, const void* data, size_t count) { return ::write(fd, data, count); }

int ServiceUtilities::fstat(int fd, struct stat* status) { return ::fstat(fd, status); }

int ServiceUtilities::ioctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

int ServiceUtilities::kill(pid_t pid, int signal) { return ::kill(pid, signal); }

int ServiceUtilities::settimeofday(const struct timeval* time, const struct timezone* zone) {
    return ::settimeofday(time, zone);
}

// A failed read and an empty file give the same empty text; tryReadFile tells them apart.
std::string ServiceUtilities::readFile(const std::string& path) { return tryReadFile(path).value_or(""); }

std::optional<std::string> ServiceUtilities::tryReadFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        spdlog::error("Could not open {}! Error: {}", path, systemError());
        return std::nullopt;
    }
    int readError = 0;
    std::optional<std::string> content = fsutil::readToEnd(fd, std::numeric_limits<std::size_t>::max(), &readError);
    close(fd);
    if (!content) {
        spdlog::error("Could not read {}! Error: {}", path, std::strerror(readError));
    }
    return content;
}

bool ServiceUtilities::writeFile(const std::string& path, const std::string& content) {
    // A read-only image keeps its writable settings elsewhere and links them
    // into /etc: the link stays, the file it names gets the content. All or
    // nothing where that file's directory allows it (readers and a power cut
    // see the old file or the new one); where it takes no temporary file, the
    // file is rewritten in place, which the log says.
    std::string error;
    fsutil::FileWriteReport report;
    // True covers both ways of writing: `report` tells which one was taken and `error` holds the
    // reason of a failure.
    if (!fsutil::writeFileThroughLinks(SystemRoot::path(path), content, SystemRoot::root(), &report, &error)) {
        spdlog::error("Could not write {}! Error: {}", path, error);
        return false;
    }
    const char* how = report.method == fsutil::FileWriteMethod::AtomicReplace
                          ? "replaced atomically"
                          : "rewritten in place (its directory takes no temporary file)";
    if (report.followedLink) {
        spdlog::info("Wrote {} through its link: {} {}", path, report.target.string(), how);
    } else {
        spdlog::info("Wrote {}: {}", path, how);
    }
    return true;
}

bool ServiceUtilities::exists(const std::string& path, std::error_code& error) {
    const fs::file_status status = fs::status(resolvedBelowRoot(path.c_str()), error);
    // For a missing file the error is set although the answer is known. Clearing it lets the
    // caller take a set error to mean that the state could not be determined.
    if (fs::status_known(status)) {
        error.clear();
        return status.type() != fs::file_type::not_found;
    }
    return false;
}

bool ServiceUtilities::isValidIpAddress(int family, const std::string& text) {
    if (text.empty() || (family != AF_INET && family != AF_INET6)) {
        return false;
    }
    // Sized for IPv6, the larger case: inet_pton writes 4 or 16 bytes depending on the family.
    unsigned char address[sizeof(struct in6_addr)];
    return ::inet_pton(family, text.c_str(), address) == 1;
}

// Uses the mapped path without resolvedBelowRoot, which would follow the link and so answer for
// its target. readSymlink and remove depend on the same.
bool ServiceUtilities::isSymlink(const std::string& path, std::error_code& error) {
    return fs::is_symlink(fs::symlink_status(SystemRoot::path(path), error));
}

std::string ServiceUtilities::readSymlink(const std::string& path, std::error_code& error) {
    const fs::path target = fs::read_symlink(SystemRoot::path(path), error);
    return error ? std::string() : target.string();
}

// Deletes a link itself, not its target. False without an error means that nothing was there.
bool ServiceUtilities::remove(const std::string& path, std::error_code& error) {
    return fs::remove(SystemRoot::path(path), error);
}

void ServiceUtilities::createSymlink(const std::string& target, const std::string& link, std::error_code& error) {
    // The target is stored as given: on the gateway it names the real path.
    fs::create_symlink(target, SystemRoot::path(link), error);
}

// The result is in host byte order: 24 gives 0xFFFFFF00, 0 gives 0, and lengths above 32 give all
// ones. Going bit by bit avoids a shift by 32, which is undefined for a 32-bit value.
std::uint32_t ServiceUtilities::prefixLengthToMask(std::uint8_t prefixLength) {
    std::uint32_t mask = 0;
    for (unsigned bit = 0; bit < prefixLength && bit < 32; ++bit) {
        mask |= 1u << (31 - bit);
    }
    return mask;
}

// Counts the set bits wherever they stand; toCidr converts the count back to find masks with gaps.
std::uint32_t ServiceUtilities::maskToPrefixLength(std::uint32_t mask) {
    return static_cast<std::uint32_t>(__builtin_popcount(mask));
}

bool ServiceUtilities::splitCidr(const std::string& cidr, std::string& address, std::string& netmask) {
    if (cidr.empty()) {
        return false;
    }
    const auto slash = cidr.find('/');
    // Set before the prefix is checked, so `address` is filled even when false is returned for a
    // missing prefix; `netmask` is left alone then.
    address = cidr.substr(0, slash);
    if (slash == std::string::npos || slash + 1 == cidr.size()) {
        return false;
    }
    // Leading blanks, then digits up to the first other character; no digits
    // or a number too large reads as 0.
    std::size_t pos = slash + 1;
    while (pos < cidr.size() && std::isspace(static_cast<unsigned char>(cidr[pos]))) {
        ++pos;
    }
    unsigned long long prefix = 0;
    bool tooLarge = false;
    for (; pos < cidr.size() && std::isdigit(static_cast<unsigned char>(cidr[pos])); ++pos) {
        prefix = prefix * 10 + static_cast<unsigned>(cidr[pos] - '0');
        // Remembered at once, because a long run of digits could wrap `prefix` round to a small
        // value before the loop ends.
        if (prefix > 0xFFFFFFFFull) {
            tooLarge = true;
        }
    }
    if (tooLarge) {
        prefix = 0;
    }
    // Also guards the cast to 8 bits below, where 256 would become 0.
    if (prefix > 32) {
        return false;
    }
    in_addr mask{};
    mask.s_addr = htonl(prefixLengthToMask(static_cast<std::uint8_t>(prefix)));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &mask, text, sizeof text);
    netmask = text;
    return true;
}

bool ServiceUtilities::toCidr(const std::string& address, const std::string& netmask, std::string& cidr) {
    in_addr parsedAddress{};
    in_addr parsedMask{};
    if (address.empty() || netmask.empty() || ::inet_pton(AF_INET, address.c_str(), &parsedAddress) != 1 ||
        ::inet_pton(AF_INET, netmask.c_str(), &parsedMask) != 1) {
        return false;
    }
    const std::uint32_t prefix = maskToPrefixLength(ntohl(parsedMask.s_addr));
    if (htonl(prefixLengthToMask(static_cast<std::uint8_t>(prefix))) != parsedMask.s_addr) {
        return false;
    }
    cidr = address + "/" + std::to_string(prefix);
    return true;
}

// Creates one level, so a missing parent makes it fail. An existing directory is checked first
// because create_directory returns false for it.
bool ServiceUtilities::createDirectory(const std::string& path) {
    std::error_code error;
    const std::string real = SystemRoot::path(path);
    if (fs::is_directory(real, error)) {
        return true;
    }
    return fs::create_directory(real, error);
}

std::string ServiceUtilities::joinPath(const std::string& first, const std::string& second) {
    return first + "/" + second;
}

bool ServiceUtilities::isValidHostname(const std::string& text) {
    return guardedValidation(text, "setSysInfo()", [&] { return searchWholeText(text, kHostnamePattern); });
}

// Both outputs are written on a match alone; a text without a hyphen leaves them as they were.
bool ServiceUtilities::splitNameVersion(const std::string& text, std::string& name, std::string& version) {
    return guardedValidation(text, "setSysInfo()", [&] {
        std::smatch match;
        if (!std::regex_search(text, match, compiledPattern(kNameVersionPattern))) {
            return false;
        }
        name = match[1].str();
        version = match[2].str();
        return true;
    });
}

bool ServiceUtilities::isValidComponentName(const std::string& text) {
    return guardedValidation(text, "getLicenses()", [&] { return searchWholeText(text, kComponentPattern); });
}

bool ServiceUtilities::isValidInterfaceName(const std::string& text) {
    return text.size() <= kMaxValidatedLength && searchWholeText(text, kInterfacePattern);
}

bool ServiceUtilities::isValidNtpServer(const std::string& text) {
    return text.size() <= kMaxValidatedLength &&
           (searchWholeText(text, kNtpNamePattern) || searchWholeText(text, kNtpAddressPattern));
}

// Empty items keep their separator: "a", "" and "b" joined with "," give "a,,b".
std::string joinStrings(const std::vector<std::string>& items, const std::string& separator) {
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            joined += separator;
        }
        joined += items[i];
    }
    return joined;
}

// Empty pieces inside the text stay, but a delimiter at its end adds none: "a,,b," gives "a", ""
// and "b", and an empty text gives no piece.
std::vector<std::string> splitString(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, delimiter)) {
        pieces.push_back(piece);
    }
    return pieces;
}

std::map<std::string, std::string> parseKeyValueLines(const std::string& text, char separator, char lineDelimiter,
                                                      bool trim) {
    std::map<std::string, std::string> entries;
    for (const std::string& line : splitString(text, lineDelimiter)) {
        // The first separator splits the line, so the value may contain more of them: "k:a:b"
        // gives "k" and "a:b". Lines without one are dropped.
        const auto at = line.find(separator);
        if (at == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, at);
        std::string value = line.substr(at + 1);
        if (trim) {
            key = trimmed(key);
            value = trimmed(value);
        }
        if (key.empty()) {
            continue;
        }
        // A key that comes twice keeps its last value.
        entries[key] = value;
    }
    return entries;
}

std::string escapeForDoubleQuotes(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        // The text cost $5 becomes cost \$5; the surrounding double quotes are the caller's to
        // add.
        if (c == '"' || c == '\\' || c == '$' || c == '`') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// The shell interprets nothing between single quotes, so just the quote itself needs care: it
// closes the word, adds an escaped quote and opens the word again, which turns it's into
// 'it'\''s'. An empty text gives '', still one argument.
std::string quoteForShell(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

}  // namespace veltra::qevo
