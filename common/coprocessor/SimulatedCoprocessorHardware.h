#pragma once

#include "common/coprocessor/BusPacing.h"
#include "common/coprocessor/CoprocessorHardware.h"

#include <mutex>
#include <optional>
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
    // The request goes out at the start; the simulator's answer is read at the finish.
    void startTransfer(const std::uint8_t* out, std::uint8_t* in, std::size_t length) override;
    int finishTransfer() override;
    const SpiSettings& spiSettings() const override { return spi_; }

private:
    bool connected();
    // Sends one request; the first reply byte as status (0 success, else an errno value).
    bool statusRequest(std::uint8_t type, std::vector<std::uint8_t> payload);
    // Under mutex_: reads the answer of a started transfer, so that the next request
    // finds the stream in step.
    void settle();
    void lose();

    struct Pending {
        std::uint8_t* in;
        std::size_t length;
        bool awaitingReply;
    };

    const std::string socketPath_;
    const SpiSettings spi_;
    const GpioSettings gpio_;
    BusPacing pacing_{spi_.pauseBefore, spi_.pauseAfter};
    std::mutex mutex_;
    int fd_ = -1;
    std::optional<Pending> pending_;
    int finishedResult_ = -1;
    bool boot0Taken_ = false;
    bool resetTaken_ = false;
    bool hintGiven_ = false;
};

}  // namespace hw
