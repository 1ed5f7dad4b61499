#pragma once

#include "linkvane/pipeline/SelectorTypes.h"

#include <cstdint>
#include <string>

namespace veltra::qevo {

// What the data selector needs of the IODD store: the process-data items of a
// device type under a condition, and whether the store still holds its file.
// Kept apart so the selector can be tested without IODD files.
class ISelectorIoddSource {
public:
    virtual ~ISelectorIoddSource() = default;

    // Empty lists when the store has no IODD for the device.
    virtual ProcessDataItemNames listProcessDataItems(std::uint16_t vendorId, std::uint32_t deviceId,
                                                      const std::string& iolRev, std::uint8_t condition) = 0;
    virtual bool ioddFileExists(std::uint16_t vendorId, std::uint32_t deviceId, const std::string& iolRev) = 0;
};

}  // namespace veltra::qevo
