/*
 * Declares the Linux back-end, in which line changes and transfers share one pacing state. It does
 * not override the split transfer, so startTransfer makes the whole transfer and finishTransfer
 * returns its stored result.
 */
#pragma once

#include "common/coprocessor/BusPacing.h"
#include "common/coprocessor/CoprocessorHardware.h"

// Enough for the pointers below, and keeps gpiod.h out of the files that include this header.
struct gpiod_chip;
struct gpiod_line;

namespace hw {

// spidev ioctls and libgpiod (v1) lines.
class LinuxCoprocessorHardware final : public ICoprocessorHardware {
public:
    LinuxCoprocessorHardware(SpiSettings spi, GpioSettings gpio);
    ~LinuxCoprocessorHardware() override;

    bool openChip(Line line) override;
    bool getLine(Line line) override;
    bool requestOutput(Line line, int initialLevel) override;
    bool setLine(Line line, int level) override;
    bool lineInUse(Line line) override;
    SpiOpenResult openSpi() override;
    int transfer(const std::uint8_t* out, std::uint8_t* in, std::size_t length) override;
    const SpiSettings& spiSettings() const override { return spi_; }

private:
    struct LineHandle {
        gpiod_chip* chip = nullptr;
        gpiod_line* line = nullptr;
        bool requested = false;  // by this process: a second request would only fail with EBUSY
    };
    LineHandle& handle(Line line) { return line == Line::Boot0 ? boot0_ : reset_; }

    const SpiSettings spi_;
    const GpioSettings gpio_;
    // Reads spi_, which must stay declared above it because members are initialised in declaration
    // order.
    BusPacing pacing_{spi_.pauseBefore, spi_.pauseAfter};
    LineHandle boot0_;
    LineHandle reset_;
    int spiFd_ = -1;
    bool hintGiven_ = false;
};

}  // namespace hw
