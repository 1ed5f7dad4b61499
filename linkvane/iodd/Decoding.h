#pragma once

// Turns raw process-data and ISDU bytes into typed, named values with units,
// by walking a parsed IODD. Pure functions: the IODD is only read, so any
// number of threads decode at once without locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "linkvane/iodd/Iodd.h"

namespace Iodd {

// Nanoseconds since 1970-01-01T00:00:00Z.
struct TimePoint {
    int64_t nanoseconds = 0;
    bool operator==(const TimePoint&) const = default;
};

// The alternatives in the order of their kinds: 0 bool, 1 unsigned,
// 2 signed, 3 float, 4 string (also "Invalid", "Unkown datatype",
// "Write Only"), 5 bytes, 6 seconds of a time span, 7 time point.
using DataValue = std::variant<bool, uint64_t, int64_t, float, std::string, std::vector<uint8_t>, long double, TimePoint>;

struct DecodedParameter {
    uint32_t accessRights = 0;
    std::string name;
    DataValue value = false;
};

struct ConditionInfo {
    uint16_t subindex = 0;
    uint16_t index = 0;
    bool usable = false;  // a UIntegerT of 8 bits: something a gatherer can read and compare
};

// The field of n bits (1..64) at bit position s, position 0 being the most
// significant bit of data[0]. Reads only the bytes the field touches.
uint64_t readBitField(const uint8_t* data, unsigned n, std::size_t s);
int64_t signExtend(uint64_t value, unsigned n);

DataValue decodeDataItem(const ProcessDataItem_t& item, const uint8_t* data, std::size_t len, uint16_t pdBits);
DataValue decodeParameterValue(const Parameter_t& parameter, const uint8_t* data, std::size_t len);

// (units, values): values maps each item's display name to its JSON value,
// units each scaled item's display name to its unit symbol. Throws
// IODDException when the bytes do not fit the IODD.
std::pair<nlohmann::json, nlohmann::json> decodeProcessData(const uint8_t* data, std::size_t len, const Iodd_t& iodd,
                                                            uint8_t condition);
DecodedParameter decodeParameter(const Iodd_t& iodd, uint16_t index, uint16_t subindex, const uint8_t* data,
                                 std::size_t len);

std::string getDisplayName(const Iodd_t& iodd, const std::string& textId);
ConditionInfo getConditionInfo(const Iodd_t& iodd);
// The variant for the condition value, the first one when none matches or the
// device has no condition; nullptr when the IODD has no process data.
const ProcessData_t* findProcessDataVariant(const Iodd_t& iodd, uint8_t condition);
std::shared_ptr<ProcessDataInfo_t> findRecordItem(const std::vector<ProcessDataRecordItemInfo_t>& infos,
                                                  uint16_t subindex);
std::shared_ptr<Parameter_t> findParameter(const Iodd_t& iodd, uint16_t index, uint16_t subindex);

nlohmann::json scaledValue(const ProcessDataInfo_t& info, uint64_t raw);
nlohmann::json scaledValue(const ProcessDataInfo_t& info, int64_t raw);
nlohmann::json scaledValue(const ProcessDataInfo_t& info, float raw);
nlohmann::json timeSpanValue(long double seconds);

// Shared-pointer forms for callers that hold the store's IODDs.
inline std::pair<nlohmann::json, nlohmann::json> decodeProcessData(const uint8_t* data, std::size_t len,
                                                                   const std::shared_ptr<const Iodd_t>& iodd,
                                                                   uint8_t condition) {
    return decodeProcessData(data, len, *iodd, condition);
}
inline DecodedParameter decodeParameter(const std::shared_ptr<const Iodd_t>& iodd, uint16_t index, uint16_t subindex,
                                        const uint8_t* data, std::size_t len) {
    return decodeParameter(*iodd, index, subindex, data, len);
}
inline ConditionInfo getConditionInfo(const std::shared_ptr<const Iodd_t>& iodd) { return getConditionInfo(*iodd); }

}  // namespace Iodd
