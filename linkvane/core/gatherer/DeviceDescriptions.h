#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltra::qevo {

// What the gatherer cycle needs of a device's description (its IODD): the
// decoding of process data and where the condition variable lies.
class DeviceDescription {
public:
    virtual ~DeviceDescription() = default;
    struct Decoded {
        nlohmann::json units;
        nlohmann::json values;
    };
    struct ConditionInfo {
        std::uint16_t index = 0;
        std::uint16_t subindex = 0;
        bool usable = false;
    };
    // Throws std::exception when the data do not fit the description.
    virtual Decoded decodeProcessData(const std::vector<std::uint8_t>& input, std::uint8_t condition) const = 0;
    virtual ConditionInfo conditionInfo() const = 0;
};

// Finds device descriptions and decodes the identification texts; the seam
// between the gatherers and the IODD store.
class DeviceDescriptions {
public:
    virtual ~DeviceDescriptions() = default;
    // Nothing unless the revision byte is one the store knows.
    virtual std::shared_ptr<const DeviceDescription> find(std::uint16_t vendorId, std::uint32_t deviceId,
                                                          std::uint8_t revisionId) = 0;
    // An identification text (ISDU 16-27) as text, or nothing when it is not text.
    virtual std::optional<std::string> decodeIdentificationText(std::uint16_t index, std::uint16_t subindex,
                                                                const std::vector<std::uint8_t>& bytes) = 0;
};

// Finds no descriptions and reads identification texts as plain strings (tests).
class NoDeviceDescriptions : public DeviceDescriptions {
public:
    std::shared_ptr<const DeviceDescription> find(std::uint16_t, std::uint32_t, std::uint8_t) override { return {}; }
    std::optional<std::string> decodeIdentificationText(std::uint16_t index, std::uint16_t subindex,
                                                        const std::vector<std::uint8_t>& bytes) override;
};

// The source every EtherNet/IP gatherer uses unless it was given its own: the
// program's IODD store, unless another source was installed.
std::shared_ptr<DeviceDescriptions> defaultDeviceDescriptions();
void setDefaultDeviceDescriptions(std::shared_ptr<DeviceDescriptions> descriptions);

}  // namespace veltra::qevo
