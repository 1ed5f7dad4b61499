/*
 * Answers questions about devices from an IODD store: one method copies item names into two lists,
 * the other forwards an existence check, and both reach the store through store().
 */
#include "linkvane/pipeline/IoddStoreSource.h"

#include "linkvane/iodd/IoddStore.h"
#include "linkvane/iodd/Listings.h"

namespace veltra::qevo {

Iodd::IoddStore& IoddStoreSource::store() { return store_ != nullptr ? *store_ : Iodd::IoddStore::getInstance(); }

ProcessDataItemNames IoddStoreSource::listProcessDataItems(std::uint16_t vendorId, std::uint32_t deviceId,
                                                           const std::string& iolRev, std::uint8_t condition) {
    ProcessDataItemNames names;
    const auto iodd = store().loadIodd(vendorId, deviceId, iolRev, false);
    // An IODD that did not load gives two empty lists, so a caller cannot tell it from one that
    // lists no items.
    if (!iodd) {
        return names;
    }
    const auto listed = Iodd::listProcessDataItems(*iodd, condition);
    for (const auto& item : listed.valueItems) {
        names.valueItems.push_back(item.name);
    }
    for (const auto& item : listed.booleanItems) {
        names.booleanItems.push_back(item.name);
    }
    return names;
}

bool IoddStoreSource::ioddFileExists(std::uint16_t vendorId, std::uint32_t deviceId, const std::string& iolRev) {
    return store().ioddFileExists(vendorId, deviceId, iolRev);
}

}  // namespace veltra::qevo
