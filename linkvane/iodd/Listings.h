#pragma once

// Read-only views of a parsed IODD for callers that need names, not values:
// the data selector's default selection and the REST parameter list.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "linkvane/iodd/Iodd.h"

namespace Iodd {

struct ItemNameAndType {
    std::string name;  // display name: the key decodeProcessData reports the item under
    uint32_t type = 0;
};

struct ProcessDataItemList {
    std::vector<ItemNameAndType> booleanItems;
    std::vector<ItemNameAndType> valueItems;
    bool hasCondition = false;
    uint16_t conditionValue = 0;  // as passed in
};

ProcessDataItemList listProcessDataItems(const Iodd_t& iodd, uint16_t condition);
// filter 0: all; 1, 2, 3: only the entries with that access right. Each index
// is listed once: a standard variable the device declares itself is left out.
std::vector<Parameter_t> listParameters(const Iodd_t& iodd, uint32_t filter);

inline ProcessDataItemList listProcessDataItems(const std::shared_ptr<const Iodd_t>& iodd, uint16_t condition) {
    return listProcessDataItems(*iodd, condition);
}
inline std::vector<Parameter_t> listParameters(const std::shared_ptr<const Iodd_t>& iodd, uint32_t filter) {
    return listParameters(*iodd, filter);
}

}  // namespace Iodd
