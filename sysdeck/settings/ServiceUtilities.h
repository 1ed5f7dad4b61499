#pragma once

#include "sysdeck/settings/IServiceUtilities.h"

#include "common/text/Trim.h"

#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::qevo {

// The implementation on the running system. No state: one instance may be
// used by any number of threads.
class ServiceUtilities : public IServiceUtilities {
public:
    virtual ~ServiceUtilities() = default;

    // Every command ends within its time-out: the whole process group gets
    // SIGTERM, then SIGKILL after a grace period.
    static constexpr int kKillGraceSeconds = 2;

    bool parseIsoTime(const std::string& text, Milliseconds& time) override;
    std::string formatIsoTime(const SystemTime& time) override;

    ProcessResult execProcess(const std::string& command, const std::string& workingDirectory,
                              const int& timeoutSeconds) override;
    ProcessResult execProcessWithCallbacks(const std::string& command, const std::string& workingDirectory,
                                           const int& timeoutSeconds, OutputCallback onOutput,
                                           OutputCallback onError) override;
    ProcessResult execProcessInGroup(const std::string& command, const std::string& workingDirectory,
                                     const int& timeoutSeconds, OutputCallback onError,
                                     std::function<void(pid_t)> onStarted) override;

    int open(const char* path, int flags) override;
    int open(const char* path, int flags, mode_t mode) override;
    int close(int fd) override;
    ssize_t read(int fd, void* buffer, size_t count) override;
    ssize_t write(int fd, const void* data, size_t count) override;
    int fstat(int fd, struct stat* status) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    int kill(pid_t pid, int signal) override;
    int settimeofday(const struct timeval* time, const struct timezone* zone) override;

    std::string readFile(const std::string& path) override;
    std::optional<std::string> tryReadFile(const std::string& path) override;
    bool writeFile(const std::string& path, const std::string& content) override;
    bool exists(const std::string& path, std::error_code& error) override;
    bool isValidIpAddress(int family, const std::string& text) override;
    bool isSymlink(const std::string& path, std::error_code& error) override;
    std::string readSymlink(const std::string& path, std::error_code& error) override;
    bool remove(const std::string& path, std::error_code& error) override;
    void createSymlink(const std::string& target, const std::string& link, std::error_code& error) override;

    std::uint32_t prefixLengthToMask(std::uint8_t prefixLength) override;
    std::uint32_t maskToPrefixLength(std::uint32_t mask) override;
    bool splitCidr(const std::string& cidr, std::string& address, std::string& netmask) override;
    bool toCidr(const std::string& address, const std::string& netmask, std::string& cidr) override;

    bool createDirectory(const std::string& path) override;
    std::string joinPath(const std::string& first, const std::string& second) override;

    bool isValidHostname(const std::string& text) override;
    bool splitNameVersion(const std::string& text, std::string& name, std::string& version) override;
    bool isValidComponentName(const std::string& text) override;
    bool isValidInterfaceName(const std::string& text) override;
    bool isValidNtpServer(const std::string& text) override;
};

// Texts longer than this are refused by every validator before the pattern
// runs: the regular-expression engine recurses per character, and a huge
// request field must not be able to exhaust the stack.
inline constexpr std::size_t kMaxValidatedLength = 4096;

// The fixed ECMAScript pattern `pattern` (a text of static storage: it is
// told apart by its address), compiled once for the whole process. Searching
// it from many threads at once is safe; compiling one per call is not.
const std::regex& compiledPattern(const char* pattern);

std::string joinStrings(const std::vector<std::string>& items, const std::string& separator);
std::vector<std::string> splitString(const std::string& text, char delimiter);
std::map<std::string, std::string> parseKeyValueLines(const std::string& text, char separator, char lineDelimiter,
                                                      bool trim);
using text::trimmed;

// `text` as one single-quoted /bin/sh word, for the rare outside value that
// must reach a command line after it was validated.
std::string quoteForShell(std::string_view text);
// `text` for the inside of a double-quoted /bin/sh word: the four characters
// the shell still interprets there (double quote, backslash, dollar sign and
// backquote) get a backslash, so the whole text stays one literal argument.
std::string escapeForDoubleQuotes(std::string_view text);

}  // namespace veltra::qevo
