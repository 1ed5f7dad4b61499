#pragma once

#include "common/hw/BusPacing.h"
#include "common/hw/CoprocessorHardware.h"

#include <mutex>
#include <string>
#include <vector>

namespace hw {

// Speaks the simwire protocol with coprocessor-sim over one Unix socket connection.
class SimulatedCoprocessorHardware final : public ICoprocessorHardware {
public:
    SimulatedCoprocessorHardware(std::string socketPath, SpiSettings spi, GpioSettings gpio);
    ~SimulatedCoprocessorHardware() override;

    bool openChip(Line line) override;
    bool getLine(Line line) override;
    bool requestOutput(Line line, int initialLevel) override;
    bool setLine(Line line, int level) override;
    bool lineInUse(Line line) override;
    SpiOpenResult openSpi() override;
    int transfer(const std::uint8_t* out, std::uint8_t* in, std::size_t length) override;
    const SpiSettings& spiSettings() const override { return spi_; }

private:
    bool connected();
    // Sends one request; the first reply byte as status (0 success, else an errno value).
    bool statusRequest(std::uint8_t type, std::vector<std::uint8_t> payload);

    const std::string socketPath_;
    const SpiSettings spi_;
    const GpioSettings gpio_;
    BusPacing pacing_{spi_.pauseBefore, spi_.pauseAfter};
    std::mutex mutex_;
    int fd_ = -1;
    bool boot0Taken_ = false;
    bool resetTaken_ = false;
    bool hintGiven_ = false;
};

}  // namespace hw
