#include "linkvane/iodd/Listings.h"

#include "linkvane/iodd/Decoding.h"

namespace Iodd {

ProcessDataItemList listProcessDataItems(const Iodd_t& iodd, uint16_t condition) {
    ProcessDataItemList list;
    list.hasCondition = iodd.conditionIndex != 0;
    list.conditionValue = condition;
    // The variant is chosen exactly as the decoder chooses it (by the low
    // byte), so a selection made from this list matches the measurements.
    const ProcessData_t* variant = findProcessDataVariant(iodd, static_cast<uint8_t>(condition));
    if (!variant) {
        return list;
    }
    for (const ProcessDataItem_t& item : variant->inItems) {
        ItemNameAndType entry{getDisplayName(iodd, item.name), item.type};
        (item.type == BooleanT ? list.booleanItems : list.valueItems).push_back(std::move(entry));
    }
    return list;
}

std::vector<Parameter_t> listParameters(const Iodd_t& iodd, uint32_t filter) {
    std::vector<Parameter_t> result;
    for (std::size_t i = 0; i < iodd.parameters.size(); ++i) {
        const Parameter_t& p = iodd.parameters[i];
        if ((filter == 0 || p.accessRights == filter) && !isHiddenStandardVariable(iodd, i)) {
            result.push_back(p);
        }
    }
    return result;
}

}  // namespace Iodd
