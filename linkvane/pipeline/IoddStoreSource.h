#pragma once

#include "linkvane/pipeline/SelectorIoddSource.h"

namespace Iodd {
class IoddStore;
}

namespace veltra::qevo {

// The data selector's view of an IODD store: IODDs are loaded without caching
// them, and their process-data items listed for the condition value.
class IoddStoreSource : public ISelectorIoddSource {
public:
    // The program's store, looked up on first use.
    IoddStoreSource() = default;
    // A store of the caller's (tests); it must outlive this object.
    explicit IoddStoreSource(Iodd::IoddStore& store) : store_(&store) {}

    ProcessDataItemNames listProcessDataItems(std::uint16_t vendorId, std::uint32_t deviceId,
                                              const std::string& iolRev, std::uint8_t condition) override;
    bool ioddFileExists(std::uint16_t vendorId, std::uint32_t deviceId, const std::string& iolRev) override;

private:
    Iodd::IoddStore& store();

    Iodd::IoddStore* store_ = nullptr;
};

}  // namespace veltra::qevo
