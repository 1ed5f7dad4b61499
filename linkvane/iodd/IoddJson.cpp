/*
 * Converts a device model into one JSON object. toJson walks the model and uses listJson with a
 * small function per element type for the nested lists, so each struct is spelled out in one
 * place. The ordered JSON type keeps members in the order written here, which makes the output
 * stable enough to compare as text. The result holds copies and does not refer to the model
 * afterwards.
 */
#include "linkvane/iodd/IoddJson.h"

namespace Iodd {

namespace {
using Json = nlohmann::ordered_json;

Json itemJson(const ProcessDataItem_t& i) {
    // Each inner pair starts with a string, which is what makes the library build an object here
    // and not an array of arrays.
    return Json{{"name", i.name},           {"type", i.type},   {"bitLength", i.bitLength},
                {"bitOffset", i.bitOffset}, {"count", i.count}, {"subindex", i.subindex}};
}

Json infoJson(const ProcessDataRecordItemInfo_t& i) {
    return Json{{"gradient", i.gradient},
                {"offset", i.offset},
                {"unitCode", i.unitCode},
                {"displayFormat", i.displayFormat},
                {"subindex", i.subindex}};
}

template <typename T, typename Fn>
Json listJson(const std::vector<T>& list, Fn&& fn) {
    // Starting from an explicit array makes an empty list come out as [] where a
    // default-constructed value would be null.
    Json out = Json::array();
    for (const T& entry : list) {
        out.push_back(fn(entry));
    }
    return out;
}

// Both text ids are written as ids, not looked up in the texts. isRecordItem is a uint8_t and
// comes out as a number, not as a character or a boolean.
Json parameterJson(const Parameter_t& p) {
    return Json{{"id", p.id},
                {"accessRights", p.accessRights},
                {"index", p.index},
                {"isRecordItem", p.isRecordItem},
                {"nameTextId", p.nameTextId},
                {"itemNameTextId", p.itemNameTextId},
                {"type", p.type},
                {"bitLength", p.bitLength},
                {"bitOffset", p.bitOffset},
                {"count", p.count},
                {"subindex", p.subindex}};
}
}  // namespace

Json toJson(const Iodd_t& iodd) {
    // One object per process-data variant, in the model's order; conditionValue is what tells the
    // variants apart when the device has a condition.
    Json variants = Json::array();
    for (const ProcessData_t& pd : iodd.processData) {
        variants.push_back(Json{{"inItems", listJson(pd.inItems, itemJson)},
                                {"outItems", listJson(pd.outItems, itemJson)},
                                {"inInfos", listJson(pd.inInfos, infoJson)},
                                {"outInfos", listJson(pd.outInfos, infoJson)},
                                {"conditionValue", pd.conditionValue},
                                {"inBitLength", pd.inBitLength},
                                {"outBitLength", pd.outBitLength}});
    }
    // The ids come sorted and unique from the table: append them directly
    // rather than through the ordered object's linear key search.
    Json texts = Json::object();
    // get_ref throws unless the value already is an object, so `texts` has to be created with
    // Json::object() first.
    auto& textMembers = texts.get_ref<Json::object_t&>();
    textMembers.reserve(iodd.texts.size());
    for (const auto& [id, text] : iodd.texts) {
        // The qualified call reaches the vector beneath the ordered map and skips its check for
        // duplicates. Through the map, 3000 texts would cost about 4.5 million key comparisons.
        // This holds only while the table gives each id once.
        textMembers.Container::emplace_back(id, text);
    }
    // The device ids come from a std::set and so appear as an ascending array.
    return Json{{"profileRevision", iodd.profileRevision},
                {"deviceId", iodd.deviceId},
                {"vendorId", iodd.vendorId},
                {"additionalDeviceIds", Json(iodd.additionalDeviceIds)},
                {"vendorName", iodd.vendorName},
                {"vendorTextId", iodd.vendorTextId},
                {"vendorUrlTextId", iodd.vendorUrlTextId},
                {"vendorLogo", iodd.vendorLogo},
                {"deviceNameTextId", iodd.deviceNameTextId},
                {"deviceFamilyTextId", iodd.deviceFamilyTextId},
                {"processDataInBitLength", iodd.processDataInBitLength},
                {"processDataOutBitLength", iodd.processDataOutBitLength},
                {"processData", variants},
                {"conditionIndex", iodd.conditionIndex},
                {"conditionNameTextId", iodd.conditionNameTextId},
                {"conditionType", iodd.conditionType},
                {"conditionBitLength", iodd.conditionBitLength},
                {"conditionBitOffset", iodd.conditionBitOffset},
                {"conditionCount", iodd.conditionCount},
                {"conditionSubindex", iodd.conditionSubindex},
                {"parameters", listJson(iodd.parameters, parameterJson)},
                {"texts", texts}};
}

}  // namespace Iodd
