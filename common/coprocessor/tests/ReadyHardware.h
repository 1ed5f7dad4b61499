#pragma once

// A stand-in for the co-processor hardware in tests and benchmarks of the
// MasterLink layer: every line and the SPI device open at once, so that only
// the bus answers (`transfer`) are left to the user.

#include "common/coprocessor/CoprocessorHardware.h"

namespace hw::testing {

class ReadyHardware : public ICoprocessorHardware {
public:
    bool openChip(Line) override { return true; }
    bool getLine(Line) override { return true; }
    bool requestOutput(Line, int) override { return true; }
    bool setLine(Line, int) override { return true; }
    bool lineInUse(Line) override { return false; }
    SpiOpenResult openSpi() override { return SpiOpenResult::Ok; }
    const SpiSettings& spiSettings() const override { return settings; }

    SpiSettings settings;
};

}  // namespace hw::testing
