#pragma once

#include "linkvane/pipeline/SelectorIoddSource.h"

namespace veltra::qevo {

// The data selector's view of the program's IODD store: IODDs are loaded
// without caching, and their process-data items listed for the condition.
class IoddStoreSource : public ISelectorIoddSource {
public:
    ProcessDataItemNames listProcessDataItems(std::uint16_t vendorId, std::uint32_t deviceId,
                                              const std::string& iolRev, std::uint8_t condition) override;
    bool ioddFileExists(std::uint16_t vendorId, std::uint32_t deviceId, const std::string& iolRev) override;
};

}  // namespace veltra::qevo
