#pragma once

#include "linkvane/core/gatherer/DeviceDescriptions.h"

namespace Iodd {
class IoddStore;
}

namespace veltra::qevo {

// Device descriptions from an IODD store: the program's store unless one is given.
class IoddDeviceDescriptions : public DeviceDescriptions {
public:
    IoddDeviceDescriptions() = default;
    // The store must outlive this object (tests).
    explicit IoddDeviceDescriptions(Iodd::IoddStore& store) : store_(&store) {}

    std::shared_ptr<const DeviceDescription> find(std::uint16_t vendorId, std::uint32_t deviceId,
                                                  std::uint8_t revisionId) override;
    std::optional<std::string> decodeIdentificationText(std::uint16_t index, std::uint16_t subindex,
                                                        const std::vector<std::uint8_t>& bytes) override;

private:
    Iodd::IoddStore* store();
    Iodd::IoddStore* store_ = nullptr;
};

}  // namespace veltra::qevo
