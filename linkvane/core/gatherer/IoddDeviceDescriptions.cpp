/*
 * Finds a device's IODD in a store and wraps it in an object that decodes process data and names
 * the condition variable. A lookup first asks store() for the store, then the store for the ids;
 * the result is null when either is not there. Identification texts are decoded from the standard
 * variables alone, so they need neither a store nor an IODD.
 */
#include "linkvane/core/gatherer/IoddDeviceDescriptions.h"

#include "linkvane/core/gatherer/PortCycle.h"
#include "linkvane/iodd/Decoding.h"
#include "linkvane/iodd/Iodd.h"
#include "linkvane/iodd/IoddStore.h"

#include <spdlog/spdlog.h>

namespace veltra::qevo {

namespace {

class IoddDescription : public DeviceDescription {
public:
    explicit IoddDescription(std::shared_ptr<const Iodd::Iodd_t> iodd) : iodd(std::move(iodd)) {}
    Decoded decodeProcessData(const std::vector<std::uint8_t>& input, std::uint8_t condition) const override {
        // The condition selects the layout the bytes are read with. An exception from the decoder
        // passes through to the caller.
        auto [units, values] = Iodd::decodeProcessData(input.data(), input.size(), *iodd, condition);
        return {std::move(units), std::move(values)};
    }
    ConditionInfo conditionInfo() const override {
        const auto info = Iodd::getConditionInfo(*iodd);
        return {info.index, info.subindex, info.usable};
    }

private:
    // Shared ownership keeps the IODD alive for as long as a description refers to it.
    std::shared_ptr<const Iodd::Iodd_t> iodd;
};

}  // namespace

Iodd::IoddStore* IoddDeviceDescriptions::store() {
    if (store_) {
        return store_;
    }
    try {
        // The instance is not kept in store_, so after a failure the next lookup tries again.
        return &Iodd::IoddStore::getInstance();
    } catch (const std::exception& error) {
        spdlog::warn("no IODD store: {}", error.what());
        return nullptr;
    }
}

std::shared_ptr<const DeviceDescription> IoddDeviceDescriptions::find(std::uint16_t vendorId, std::uint32_t deviceId,
                                                                      std::uint8_t revisionId) {
    auto* iodds = store();
    if (!iodds) {
        return nullptr;
    }
    auto iodd = iodds->getIodd(vendorId, deviceId, revisionId);
    return iodd ? std::make_shared<IoddDescription>(std::move(iodd)) : nullptr;
}

std::optional<std::string> IoddDeviceDescriptions::decodeIdentificationText(std::uint16_t index, std::uint16_t subindex,
                                                                            const std::vector<std::uint8_t>& bytes) {
    return standardIdentificationText(index, subindex, bytes);
}

}  // namespace veltra::qevo
