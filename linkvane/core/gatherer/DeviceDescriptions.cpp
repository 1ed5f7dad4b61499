/*
 * Decodes identification texts without a description store and holds the one process-wide
 * description source behind a mutex, so a replacement reaches later callers while earlier ones
 * keep the shared pointer they already got.
 */
#include "linkvane/core/gatherer/DeviceDescriptions.h"

#include "linkvane/core/gatherer/IoddDeviceDescriptions.h"

#include <algorithm>
#include <mutex>

namespace veltra::qevo {

std::optional<std::string> NoDeviceDescriptions::decodeIdentificationText(std::uint16_t index, std::uint16_t,
                                                                          const std::vector<std::uint8_t>& bytes) {
    if (index < 16 || index > 27) {
        return std::nullopt;
    }
    // Everything from the first NUL on is dropped: the bytes 41 42 00 43 (hex) give "AB".
    std::string text(bytes.begin(), bytes.end());
    // Devices may pad fixed-length texts with NUL characters.
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    return text;
}

namespace {
std::mutex defaultMutex;
std::shared_ptr<DeviceDescriptions>& defaultSlot() {
    static std::shared_ptr<DeviceDescriptions> slot = std::make_shared<IoddDeviceDescriptions>();
    return slot;
}
}  // namespace

std::shared_ptr<DeviceDescriptions> defaultDeviceDescriptions() {
    std::lock_guard lock(defaultMutex);
    return defaultSlot();
}

void setDefaultDeviceDescriptions(std::shared_ptr<DeviceDescriptions> descriptions) {
    std::lock_guard lock(defaultMutex);
    // Null brings back a fresh IODD source, so callers do not find the slot empty.
    defaultSlot() = descriptions ? std::move(descriptions) : std::make_shared<IoddDeviceDescriptions>();
}

}  // namespace veltra::qevo
