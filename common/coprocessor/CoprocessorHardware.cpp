/*
 * Picks the back-end from the environment and prints the messages for a co-processor that cannot
 * be reached. A variable that is set but empty counts as unset and gives the Linux devices.
 * Writing to stderr can change errno, so the printing functions save it first and put it back,
 * which lets the caller report the same failure afterwards.
 */
#include "common/coprocessor/CoprocessorHardware.h"

#include "common/coprocessor/LinuxCoprocessorHardware.h"
#include "common/coprocessor/SimulatedCoprocessorHardware.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hw {

std::unique_ptr<ICoprocessorHardware> makeCoprocessorHardware(const SpiSettings& spi, const GpioSettings& gpio) {
    const char* socket = std::getenv(kSimSocketVariable);
    if (socket && *socket) return std::make_unique<SimulatedCoprocessorHardware>(socket, spi, gpio);
    return std::make_unique<LinuxCoprocessorHardware>(spi, gpio);
}

namespace {

void printKeepingErrno(const std::string& line) {
    const int error = errno;
    std::fputs(line.c_str(), stderr);
    errno = error;
}

}  // namespace

void reportMissingGpioChip(const std::string& chip) {
    printKeepingErrno("There is no GPIO chip " + chip + " here: without the gateway's co-processor, start coprocessor-sim --socket PATH and set " +
                      kSimSocketVariable + "=PATH.\n");
}

void reportMissingSimulator(const std::string& socketPath) {
    const int error = errno;
    // ENOENT means the socket path itself is missing. Other errors are shown as text, such as a
    // refused connection when the socket file exists but nobody listens on it.
    const bool missing = error == ENOENT;
    printKeepingErrno(std::string(kSimSocketVariable) + " names " + socketPath +
                      (missing ? ", which does not exist" : ", where no simulator answers (" + std::string(std::strerror(error)) + ")") +
                      ": start coprocessor-sim --socket " + socketPath + " first.\n");
}

void reportError(std::string_view message) {
    const int error = errno;
    // The reason goes on the message's own line: a line of its own would
    // start with a bare ": ".
    std::string line(message);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // With ENOENT, "Can't open SPI device." becomes "Can't open SPI device. (No such file or
    // directory)"; with errno 0 the brackets are left out.
    if (error != 0) {
        line += " (";
        line += std::strerror(error);
        line += ')';
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
    errno = error;
}

}  // namespace hw
