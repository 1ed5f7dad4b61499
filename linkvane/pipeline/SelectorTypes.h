#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::qevo {

// One selectable process-data item of a device.
struct SelectorItem {
    std::string id;
    bool isBoolFlag = false;
    bool enabled = false;

    bool operator==(const SelectorItem&) const = default;
};

// The device a selection belongs to.
struct SelectorIdentity {
    std::uint8_t condition = 0;
    std::string iolRev;
    std::uint32_t deviceId = 0;
    std::uint16_t vendorId = 0;

    bool operator==(const SelectorIdentity&) const = default;
};

// Names of a device's process-data items under one condition, in IODD order.
struct ProcessDataItemNames {
    std::vector<std::string> valueItems;
    std::vector<std::string> booleanItems;
};

// An id is written unescaped and ends at the line break, so an id holding a
// control character (line breaks above all) would make its file unreadable.
inline bool isStorableSelectorId(std::string_view id) {
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

// Aliases become file names; one that could leave the configuration directory is refused.
inline bool isSafeFileAlias(std::string_view alias) {
    return !alias.empty() && alias != "." && alias != ".." && alias.find('/') == std::string_view::npos &&
           alias.find('\0') == std::string_view::npos;
}

}  // namespace veltra::qevo
