#include "common/hw/CoprocessorHardware.h"

#include "common/hw/LinuxCoprocessorHardware.h"
#include "common/hw/SimulatedCoprocessorHardware.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hw {

std::unique_ptr<ICoprocessorHardware> makeCoprocessorHardware(const SpiSettings& spi, const GpioSettings& gpio) {
    const char* socket = std::getenv(kSimSocketVariable);
    // An empty variable counts as unset and selects the Linux devices.
    if (socket && *socket) return std::make_unique<SimulatedCoprocessorHardware>(socket, spi, gpio);
    return std::make_unique<LinuxCoprocessorHardware>(spi, gpio);
}

void reportError(std::string_view message) {
    const int error = errno;
    std::string line(message);
    line += ": ";
    line += std::strerror(error);
    line += '\n';
    std::fputs(line.c_str(), stderr);
    errno = error;
}

}  // namespace hw
