#include "linkvane/pipeline/IoddStoreSource.h"

namespace veltra::qevo {

// Until the IODD store is part of the build there are no IODDs: devices get
// header-only selections and their measurements pass unfiltered.
ProcessDataItemNames IoddStoreSource::listProcessDataItems(std::uint16_t, std::uint32_t, const std::string&,
                                                           std::uint8_t) {
    return {};
}

bool IoddStoreSource::ioddFileExists(std::uint16_t, std::uint32_t, const std::string&) { return false; }

}  // namespace veltra::qevo
