#pragma once

#include "common/process/ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

namespace veltra::qevo {

// What a command wrote to its standard error (`error`, followed by why it
// could not start, if it could not) and output (`output`), and its exit
// status: the exit code of a command that ended by itself, the raw wait
// status of one ended by a signal, -1 when it was still running at its time-out.
using ProcessResult = proc::Result;

// Receives one chunk a command wrote and the text collected so far for that stream.
using OutputCallback = std::function<void(const std::string& chunk, std::string& collected)>;

// The seam between the settings back-ends and the operating system: commands,
// files, paths, addresses, times and the validators of outside input. Every
// path goes through SystemRoot, so a test tree stands in for "/". The higher
// operations reach the lower ones through this interface, so a substitute
// that overrides a low one changes the high ones too.
class IServiceUtilities {
public:
    using Milliseconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;
    using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    virtual bool parseIsoTime(const std::string& text, Milliseconds& time) = 0;
    virtual std::string formatIsoTime(const SystemTime& time) = 0;

    // `command` is a /bin/sh command line: only fixed texts and outside input
    // that passed a validator or went through quoteForShell may be in it.
    virtual ProcessResult execProcess(const std::string& command, const std::string& workingDirectory,
                                      const int& timeoutSeconds) = 0;
    virtual ProcessResult execProcessWithCallbacks(const std::string& command, const std::string& workingDirectory,
                                                   const int& timeoutSeconds, OutputCallback onOutput,
                                                   OutputCallback onError) = 0;

    // As execProcessWithCallbacks, and tells `onStarted` the process group of the
    // started command (so another thread can stop it) before any output arrives.
    virtual ProcessResult execProcessInGroup(const std::string& command, const std::string& workingDirectory,
                                             const int& timeoutSeconds, OutputCallback onError,
                                             std::function<void(pid_t)> onStarted) = 0;

    virtual int open(const char* path, int flags) = 0;
    virtual int open(const char* path, int flags, mode_t mode) = 0;
    virtual int close(int fd) = 0;
    virtual ssize_t read(int fd, void* buffer, size_t count) = 0;
    virtual ssize_t write(int fd, const void* data, size_t count) = 0;
    virtual int fstat(int fd, struct stat* status) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual int kill(pid_t pid, int signal) = 0;
    virtual int settimeofday(const struct timeval* time, const struct timezone* zone) = 0;

    // The whole file, every byte as it stands; empty also when it cannot be
    // read, which the log says.
    virtual std::string readFile(const std::string& path) = 0;
    // The same, but nothing when the file cannot be read: for a caller that
    // must not take a read failure for an empty file.
    virtual std::optional<std::string> tryReadFile(const std::string& path) = 0;
    virtual bool writeFile(const std::string& path, const std::string& content) = 0;
    virtual bool exists(const std::string& path, std::error_code& error) = 0;
    virtual bool isValidIpAddress(int family, const std::string& text) = 0;
    virtual bool isSymlink(const std::string& path, std::error_code& error) = 0;
    virtual std::string readSymlink(const std::string& path, std::error_code& error) = 0;
    virtual bool remove(const std::string& path, std::error_code& error) = 0;
    virtual void createSymlink(const std::string& target, const std::string& link, std::error_code& error) = 0;

    virtual std::uint32_t prefixLengthToMask(std::uint8_t prefixLength) = 0;
    virtual std::uint32_t maskToPrefixLength(std::uint32_t mask) = 0;
    virtual bool splitCidr(const std::string& cidr, std::string& address, std::string& netmask) = 0;
    virtual bool toCidr(const std::string& address, const std::string& netmask, std::string& cidr) = 0;

    virtual bool createDirectory(const std::string& path) = 0;
    virtual std::string joinPath(const std::string& first, const std::string& second) = 0;

    virtual bool isValidHostname(const std::string& text) = 0;
    virtual bool splitNameVersion(const std::string& text, std::string& name, std::string& version) = 0;
    virtual bool isValidComponentName(const std::string& text) = 0;
    virtual bool isValidInterfaceName(const std::string& text) = 0;
    virtual bool isValidNtpServer(const std::string& text) = 0;

protected:
    ~IServiceUtilities() = default;
};

}  // namespace veltra::qevo
