/*
 * Forwards IODD requests to the store that store() picks on every call, and turns the parameters
 * of a stored description into a list with readable names. Nothing is cached here, so each answer
 * reflects the store at the time of the call.
 */
#include "linkvane/api/IoddService.h"

#include "linkvane/iodd/Listings.h"

namespace veltra::qevo {

std::vector<Iodd::StoredIodd> IoddService::listIodds() { return store().scanStore(); }

bool IoddService::removeIodd(std::uint16_t vendorId, std::uint32_t deviceId, const std::string& revision) {
    return store().removeIoddFile(vendorId, deviceId, revision);
}

int IoddService::uploadIodd(const std::string& xmlText) { return store().uploadIodd(xmlText); }

std::shared_ptr<const std::string> IoddService::getIoddFile(std::uint16_t vendorId, std::uint32_t deviceId,
                                                            const std::string& revision) {
    return store().readIoddFile(vendorId, deviceId, revision);
}

std::vector<IoddParameter> IoddStoreParameters::listParameters(std::uint16_t vendorId, std::uint32_t deviceId,
                                                               const std::string& ioLinkRevision,
                                                               std::uint32_t filter) {
    std::vector<IoddParameter> list;
    auto iodd = service.store().loadIodd(vendorId, deviceId, ioLinkRevision, true);
    // No loadable IODD for this device and revision gives an empty list, not an error.
    if (!iodd) {
        return list;
    }
    for (const auto& parameter : Iodd::listParameters(iodd, filter)) {
        // A name id without an entry in texts is used as the name itself, so the parameter still
        // appears in the list.
        auto text = iodd->texts.find(parameter.nameTextId);
        list.push_back({text != iodd->texts.end() ? std::string(text->second) : parameter.nameTextId, parameter.index,
                        parameter.subindex, parameter.accessRights});
    }
    return list;
}

}  // namespace veltra::qevo
