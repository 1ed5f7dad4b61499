/*
 * Drives the co-processor through libgpiod lines and a spidev descriptor. A line is brought up in
 * order, openChip, getLine, requestOutput, and a repeated step reuses the handle already kept;
 * openSpi must come before transfer. Changing a line, opening the SPI device and transferring all
 * go through pacing_, while looking up chips and lines does not wait.
 */
#include "common/coprocessor/LinuxCoprocessorHardware.h"

#include <gpiod.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace hw {

LinuxCoprocessorHardware::LinuxCoprocessorHardware(SpiSettings spi, GpioSettings gpio)
    : spi_(std::move(spi)), gpio_(std::move(gpio)) {}

// The lines and the SPI device are deliberately kept until the process ends: releasing
// a line could change its level under a running co-processor.
LinuxCoprocessorHardware::~LinuxCoprocessorHardware() = default;

bool LinuxCoprocessorHardware::openChip(Line line) {
    auto& h = handle(line);
    if (h.chip) return true;
    const std::string& name = line == Line::Boot0 ? gpio_.boot0Chip : gpio_.resetChip;
    h.chip = gpiod_chip_open_by_name(name.c_str());
    // A chip that is not there at all means a machine without the co-processor, not a fault of it.
    if (!h.chip && (errno == ENOENT || errno == ENODEV) && !hintGiven_) {
        // One flag serves both lines, so a machine that lacks both chips gets the hint once.
        hintGiven_ = true;
        reportMissingGpioChip(name);
    }
    return h.chip != nullptr;
}

bool LinuxCoprocessorHardware::getLine(Line line) {
    auto& h = handle(line);
    if (!h.chip) {
        // No library call has failed at this point, so errno is set by hand for the caller's
        // reportError.
        errno = ENODEV;
        return false;
    }
    if (!h.line) h.line = gpiod_chip_get_line(h.chip, line == Line::Boot0 ? gpio_.boot0Line : gpio_.resetLine);
    return h.line != nullptr;
}

bool LinuxCoprocessorHardware::requestOutput(Line line, int initialLevel) {
    // Destroyed on return, after the level has changed, so the next transfer keeps pauseBefore
    // from that moment, on the failing paths too.
    const PacedAccess paced(pacing_);
    auto& h = handle(line);
    if (!h.line) {
        errno = ENODEV;
        return false;
    }
    if (h.requested) return gpiod_line_set_value(h.line, initialLevel) == 0;
    h.requested = gpiod_line_request_output(h.line, gpio_.consumer.c_str(), initialLevel) == 0;
    return h.requested;
}

bool LinuxCoprocessorHardware::setLine(Line line, int level) {
    const PacedAccess paced(pacing_);
    auto& h = handle(line);
    if (!h.line) {
        errno = ENODEV;
        return false;
    }
    return gpiod_line_set_value(h.line, level) == 0;
}

bool LinuxCoprocessorHardware::lineInUse(Line line) {
    auto& h = handle(line);
    if (!h.line) return false;
    // Reads the line's state from the kernel again; gpiod_line_is_used answers from the copy
    // libgpiod holds.
    gpiod_line_update(h.line);
    return gpiod_line_is_used(h.line);
}

SpiOpenResult LinuxCoprocessorHardware::openSpi() {
    const PacedAccess paced(pacing_);
    // After a failed mode or word size the descriptor stays open and is closed here on the next
    // try. A failed open leaves -1, so nothing is closed twice.
    if (spiFd_ >= 0) ::close(spiFd_);
    spiFd_ = ::open(spi_.device.c_str(), O_RDWR | O_CLOEXEC);
    if (spiFd_ < 0) return SpiOpenResult::OpenFailed;
    std::uint32_t mode = spi_.mode;
    if (ioctl(spiFd_, SPI_IOC_WR_MODE32, &mode) < 0 || ioctl(spiFd_, SPI_IOC_RD_MODE32, &mode) < 0) {
        return SpiOpenResult::ModeFailed;
    }
    std::uint8_t bits = spi_.bitsPerWord;
    if (ioctl(spiFd_, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 || ioctl(spiFd_, SPI_IOC_RD_BITS_PER_WORD, &bits) < 0) {
        return SpiOpenResult::BitsFailed;
    }
    return SpiOpenResult::Ok;
}

int LinuxCoprocessorHardware::transfer(const std::uint8_t* out, std::uint8_t* in, std::size_t length) {
    pacing_.beforeTransfer();
    spi_ioc_transfer t{};
    // A null pointer becomes 0, which spidev takes as no buffer: it sends zeros when out is
    // missing and drops the received bytes when in is missing.
    t.tx_buf = reinterpret_cast<std::uintptr_t>(out);
    t.rx_buf = reinterpret_cast<std::uintptr_t>(in);
    t.len = static_cast<std::uint32_t>(length);
    t.speed_hz = spi_.speedHz;
    const int result = ioctl(spiFd_, SPI_IOC_MESSAGE(1), &t);
    // Also runs when the ioctl failed, so a retry keeps the full gap, 210 us with the default
    // settings.
    pacing_.afterTransfer();
    return result;
}

}  // namespace hw
