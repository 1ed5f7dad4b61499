/*
 * Decodes big-endian bit fields into typed values and, for process data, into JSON keyed by
 * display name. decodeProcessData picks the layout for the condition value, has decodeDataItem
 * turn each item's bits into a DataValue, then adds names, scaling and units. decodeParameter
 * looks up one parameter by index and subindex and has decodeParameterValue read it from the first
 * bit of the data, unscaled. Both paths share the number, string and time helpers. Data too short
 * for the description throws IODDException, while a type or length that cannot be decoded comes
 * back as a text value, so one such item does not stop the others.
 */
#include "linkvane/iodd/Decoding.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include <date/date.h>

#include "linkvane/iodd/StandardUnits.h"

namespace Iodd {

namespace {

// Used as exception text, unlike the next two, which are returned as ordinary string values. A
// caller that checks only for exceptions will therefore see "Invalid" as a decoded string.
const char* const kExceeds = "DataItem exceeds remaining data size";
const char* const kInvalid = "Invalid";
const char* const kUnknownType = "Unkown datatype";
constexpr std::size_t kMaxStringBytes = 232;

// NTP-style time stamps: seconds below this count (1984-01-01 from 1900)
// belong to the era that starts 2036-02-07T06:28:16Z.
constexpr uint64_t kEraSwitchSeconds = 2650752000ull;
constexpr int64_t k1900InUnixSeconds = -2208988800ll;
// Exactly 2^32 seconds after the 1900 epoch, the point where a 32-bit seconds counter starts again
// at zero: -2208988800 + 4294967296 = 2085978496.
constexpr int64_t k2036InUnixSeconds = 2085978496ll;

// Assembles the bytes most significant first, so the result does not depend on the host's byte
// order. memcpy reinterprets the bits without breaking aliasing rules.
float floatFromBytes(const uint8_t* p) {
    uint32_t bits = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The fraction counts units of 2^-32 s and is cut, not rounded, to whole milliseconds: 0x80000000
// * 1000 >> 32 gives 500. Both arguments come from 32-bit fields, which keeps the multiplications
// within 64 bits. Zero seconds falls in the later era and gives 2036-02-07T06:28:16Z.
TimePoint timePoint(uint64_t seconds, uint64_t fraction) {
    int64_t ms = static_cast<int64_t>((fraction * 1000) >> 32);
    int64_t epoch = seconds < kEraSwitchSeconds ? k2036InUnixSeconds : k1900InUnixSeconds;
    return TimePoint{(epoch + static_cast<int64_t>(seconds)) * 1000000000ll + ms * 1000000ll};
}

// Keeps the full fraction instead of cutting it to milliseconds: 0x40000000 adds 0.25 s.
long double timeSpan(uint64_t seconds, uint64_t fraction) {
    return static_cast<long double>(seconds) + std::ldexp(static_cast<long double>(fraction), -32);
}

// Shared by both decoders once the start bit s is known and the checks passed.
DataValue decodeNumber(uint32_t type, const uint8_t* data, unsigned n, std::size_t s) {
    if (type == UIntegerT || type == IntegerT) {
        if (n < 2 || n > 64) {
            return std::string(kInvalid);
        }
        uint64_t v = readBitField(data, n, s);
        if (type == UIntegerT) {
            return v;
        }
        // The field's first bit is its sign. Non-negative values are converted to int64_t as well,
        // so an IntegerT yields the signed alternative of DataValue whatever its value.
        bool negative = (data[s / 8] >> (7 - s % 8)) & 1u;
        return negative ? signExtend(v, n) : static_cast<int64_t>(v);
    }
    return std::string(kInvalid);
}

// Stops at the first zero byte, or takes all maxBytes when there is none, so the data needs no
// terminator. The caller must make sure that maxBytes bytes are readable.
std::string stringFrom(const uint8_t* p, std::size_t maxBytes) {
    const void* zero = std::memchr(p, 0, maxBytes);
    std::size_t n = zero ? static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - p) : maxBytes;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Computes gradient * raw + offset with a single rounding. A gradient of 0.5 and an offset of -40
// turn raw 100 into 10.
nlohmann::json scaled(const ProcessDataInfo_t& info, double raw) {
    return nlohmann::json{{"unit", getUnitSymbol(getStandardUnits(), info.unitCode)},
                          {"value", std::fma(info.gradient, raw, info.offset)}};
}

std::string formatTimePoint(TimePoint t) {
    using namespace std::chrono;
    // The precision of the time point decides how many decimals %T prints, so milliseconds give
    // three. floor rounds towards the past, which also keeps times before 1970 in the right
    // millisecond.
    sys_time<milliseconds> ms = floor<milliseconds>(sys_time<nanoseconds>(nanoseconds(t.nanoseconds)));
    return date::format("%FT%TZ", ms);
}

// The first entry with the subindex wins. The pointer refers into the vector and is valid only as
// long as that vector is unchanged.
const ProcessDataInfo_t* findInfo(const std::vector<ProcessDataRecordItemInfo_t>& infos, uint16_t subindex) {
    for (const auto& info : infos) {
        if (info.subindex == subindex) {
            return &info;
        }
    }
    return nullptr;
}

}  // namespace

// Masks off the bits before the field, appends the following bytes, then shifts out the bits
// behind it. For n = 4, s = 6 and bytes 02 C0: the mask leaves 2 with have = 2, the second byte
// makes it 0x2C0 with have = 10, and shifting by 6 gives 11. The caller must have checked that the
// field lies within the data.
uint64_t readBitField(const uint8_t* data, unsigned n, std::size_t s) {
    std::size_t first = s / 8;
    std::size_t last = (s + n - 1) / 8;
    // Up to nine bytes for an unaligned 64-bit field: collect them in 128 bits.
    unsigned __int128 acc = data[first] & (0xFFu >> (s % 8));
    unsigned have = 8 - static_cast<unsigned>(s % 8);
    for (std::size_t i = first + 1; i <= last; ++i) {
        acc = (acc << 8) | data[i];
        have += 8;
    }
    acc >>= (have - n);
    // A 64-bit field needs no mask, and shifting a 64-bit one by 64 would be undefined.
    return n >= 64 ? static_cast<uint64_t>(acc) : static_cast<uint64_t>(acc) & ((uint64_t{1} << n) - 1);
}

// Flipping the sign bit and subtracting it again copies it into all higher bits. For n = 4, value
// 11: 11 ^ 8 = 3, and 3 - 8 = -5. The value must have no bits set above n, and n must be 1 to 64.
int64_t signExtend(uint64_t value, unsigned n) {
    uint64_t m = uint64_t{1} << (n - 1);
    return static_cast<int64_t>((value ^ m) - m);
}

// With pdBits = 12 the data fills two bytes and its first 4 bits are padding, so an item at
// bitOffset 0 starts at s = 4. When pdBits is a multiple of 8 there is no padding and s equals
// bitOffset.
DataValue decodeDataItem(const ProcessDataItem_t& item, const uint8_t* data, std::size_t len, uint16_t pdBits) {
    // Every item is placed by one rule, relative to the IODD's process data:
    // it fills the first whole bytes of the data, its last bit in the least
    // significant bit of its last byte. Masters that deliver longer blocks
    // (fixed 32-byte blocks) add their bytes after it.
    const std::size_t s = item.bitOffset + (8 - pdBits % 8) % 8;
    const unsigned n = item.bitLength;
    // The reads below rely on this check, since readBitField and the byte copies do none of their
    // own.
    if (len == 0 || n == 0 || s + n > 8 * len) {
        throw IODDException(kExceeds);
    }
    switch (item.type) {
        case None:
            return std::string(kUnknownType);
        case BooleanT:
            // In a block longer than the process data, such a bit would pass the length check
            // above although it lies behind the device's data.
            if (item.bitOffset >= pdBits) {
                return std::string(kInvalid);
            }
            return static_cast<bool>((data[s / 8] >> (7 - s % 8)) & 1u);
        case UIntegerT:
        case IntegerT:
            return decodeNumber(item.type, data, n, s);
        case Float32T:
            if (n != 32 || s % 8 != 0) {
                return std::string(kInvalid);
            }
            return floatFromBytes(data + s / 8);
        case StringT:
        case OctetStringT: {
            std::size_t c = (n + 7) / 8;
            // Strings are copied bytewise, so they must start on a byte boundary and fill whole
            // bytes.
            if (c > kMaxStringBytes || n % 8 != 0 || s % 8 != 0) {
                return std::string(kInvalid);
            }
            if (item.type == StringT) {
                return stringFrom(data + s / 8, c);
            }
            return std::vector<uint8_t>(data + s / 8, data + s / 8 + c);
        }
        case TimeT:
        case TimeSpanT: {
            if (n != 64 || s % 8 != 0) {
                return std::string(kInvalid);
            }
            // The first four bytes hold the seconds, the next four the fraction.
            uint64_t seconds = readBitField(data, 32, s);
            uint64_t fraction = readBitField(data, 32, s + 32);
            if (item.type == TimeT) {
                return timePoint(seconds, fraction);
            }
            return timeSpan(seconds, fraction);
        }
        default:
            return std::string(kInvalid);
    }
}

// Write-only parameters are answered before the data is looked at, so they may come with no bytes
// at all. Unlike process data, the value starts at bit 0 without padding.
DataValue decodeParameterValue(const Parameter_t& parameter, const uint8_t* data, std::size_t len) {
    if (parameter.accessRights == 2) {
        return std::string("Write Only");
    }
    const unsigned n = parameter.bitLength;
    if (len == 0 || n == 0) {
        throw IODDException(kExceeds);
    }
    // A device may answer a string parameter with fewer bytes than its maximum.
    if (n > 8 * len && parameter.type != StringT) {
        throw IODDException(kExceeds);
    }
    switch (parameter.type) {
        case None:
            return std::string(kUnknownType);
        case BooleanT:
            return static_cast<bool>((data[0] >> 7) & 1u);
        case UIntegerT:
        case IntegerT:
            return decodeNumber(parameter.type, data, n, 0);
        case Float32T:
            if (n != 32) {
                return std::string(kInvalid);
            }
            return floatFromBytes(data);
        case StringT:
        case OctetStringT: {
            std::size_t c = (n + 7) / 8;
            if (c > kMaxStringBytes || n % 8 != 0) {
                return std::string(kInvalid);
            }
            if (parameter.type == StringT) {
                // The length check let short strings through, so the copy must be limited to the
                // bytes that arrived.
                return stringFrom(data, std::min(c, len));
            }
            return std::vector<uint8_t>(data, data + c);
        }
        case TimeT:
        case TimeSpanT: {
            if (n != 64) {
                return std::string(kInvalid);
            }
            uint64_t seconds = readBitField(data, 32, 0);
            uint64_t fraction = readBitField(data, 32, 32);
            if (parameter.type == TimeT) {
                return timePoint(seconds, fraction);
            }
            return timeSpan(seconds, fraction);
        }
        default:
            return std::string(kInvalid);
    }
}

nlohmann::json scaledValue(const ProcessDataInfo_t& info, uint64_t raw) { return scaled(info, static_cast<double>(raw)); }
nlohmann::json scaledValue(const ProcessDataInfo_t& info, int64_t raw) { return scaled(info, static_cast<double>(raw)); }
nlohmann::json scaledValue(const ProcessDataInfo_t& info, float raw) { return scaled(info, static_cast<double>(raw)); }

nlohmann::json timeSpanValue(long double seconds) {
    return nlohmann::json{{"unit", "s"}, {"value", static_cast<double>(seconds)}};
}

// The two fixed ids take precedence over the IODD's own texts. An id that matches nothing gives an
// empty string, not an error.
std::string getDisplayName(const Iodd_t& iodd, const std::string& textId) {
    if (textId == "V_VendorName") {
        return "Vendor Name";
    }
    if (textId == "V_ProductName") {
        return "Product Name";
    }
    auto it = iodd.texts.find(textId);
    if (it != iodd.texts.end()) {
        return std::string(it->second);
    }
    // Elements of an array carry the array's text id with "[i]" appended;
    // naming them "<array text>[i]" keeps every element under its own key.
    std::size_t bracket = textId.rfind('[');
    // For "T[2]" the text of "T" is looked up and "[2]" is appended to it. An id that begins with
    // the bracket has no base to look up.
    if (bracket != std::string::npos && bracket > 0 && textId.back() == ']') {
        auto base = iodd.texts.find(textId.substr(0, bracket));
        if (base != iodd.texts.end()) {
            return std::string(base->second) + textId.substr(bracket);
        }
    }
    return std::string();
}

ConditionInfo getConditionInfo(const Iodd_t& iodd) {
    return ConditionInfo{iodd.conditionSubindex, iodd.conditionIndex,
                         iodd.conditionIndex != 0 && iodd.conditionType == UIntegerT && iodd.conditionBitLength == 8};
}

const ProcessData_t* findProcessDataVariant(const Iodd_t& iodd, uint8_t condition) {
    if (iodd.processData.empty()) {
        return nullptr;
    }
    if (iodd.conditionIndex != 0) {
        for (const ProcessData_t& variant : iodd.processData) {
            if (variant.conditionValue == condition) {
                return &variant;
            }
        }
    }
    return &iodd.processData.front();
}

// Returns a copy, so the result stays usable after the IODD is released; null when no entry has
// the subindex.
std::shared_ptr<ProcessDataInfo_t> findRecordItem(const std::vector<ProcessDataRecordItemInfo_t>& infos,
                                                  uint16_t subindex) {
    const ProcessDataInfo_t* info = findInfo(infos, subindex);
    return info ? std::make_shared<ProcessDataInfo_t>(*info) : nullptr;
}

std::shared_ptr<Parameter_t> findParameter(const Iodd_t& iodd, uint16_t index, uint16_t subindex) {
    // Loops by position because isHiddenStandardVariable identifies a parameter by its place in
    // the list. Hidden entries are passed over, so a later one with the same index and subindex
    // can still match.
    for (std::size_t i = 0; i < iodd.parameters.size(); ++i) {
        const Parameter_t& p = iodd.parameters[i];
        if (p.index == index && p.subindex == subindex && !isHiddenStandardVariable(iodd, i)) {
            return std::make_shared<Parameter_t>(p);
        }
    }
    return nullptr;
}

std::pair<nlohmann::json, nlohmann::json> decodeProcessData(const uint8_t* data, std::size_t len, const Iodd_t& iodd,
                                                            uint8_t condition) {
    const ProcessData_t* variant = findProcessDataVariant(iodd, condition);
    // The chosen layout's own length: the device sends that many bits, even
    // when another layout (the first one) is shorter or longer.
    const uint16_t pdBits =
        variant && variant->inBitLength != 0 ? variant->inBitLength : iodd.processDataInBitLength;
    // Only data that is too short is refused; longer blocks are accepted. The check also runs when
    // there is no variant, before the empty result is returned.
    if (pdBits > 8 * len) {
        throw IODDException("IODD bit length does not match data length");
    }
    nlohmann::json units = nlohmann::json::object();
    nlohmann::json values = nlohmann::json::object();
    if (!variant) {
        return {units, values};
    }
    for (const ProcessDataItem_t& item : variant->inItems) {
        std::string name = getDisplayName(iodd, item.name);
        DataValue v = decodeDataItem(item, data, len, pdBits);
        // The infos of a variant are a handful of entries: a plain scan, no allocation.
        const ProcessDataInfo_t* info = findInfo(variant->inInfos, item.subindex);
        // Same result as scaledValue(), without building its object per item.
        auto putNumber = [&](auto raw) {
            // Only scaled items get a unit. Without an info the raw number keeps its type, so an
            // integer stays an integer in the JSON, while scaling makes it a double.
            if (info) {
                values[name] = std::fma(info->gradient, static_cast<double>(raw), info->offset);
                units[name] = getUnitSymbol(getStandardUnits(), info->unitCode);
            } else {
                values[name] = raw;
            }
        };
        // The case numbers are the positions of the alternatives in DataValue. Reordering that
        // variant without changing them would make std::get throw.
        switch (v.index()) {
            case 0: values[name] = std::get<bool>(v); break;
            case 1: putNumber(std::get<uint64_t>(v)); break;
            case 2: putNumber(std::get<int64_t>(v)); break;
            case 3:
                if (info) {
                    putNumber(std::get<float>(v));
                } else {
                    values[name] = static_cast<double>(std::get<float>(v));
                }
                break;
            case 4: values[name] = std::get<std::string>(v); break;
            case 5: values[name] = std::get<std::vector<uint8_t>>(v); break;
            // A time span carries its unit inside its own value object, so it gets no entry in
            // units.
            case 6: values[name] = timeSpanValue(std::get<long double>(v)); break;
            case 7: values[name] = formatTimePoint(std::get<TimePoint>(v)); break;
        }
    }
    return {units, values};
}

DecodedParameter decodeParameter(const Iodd_t& iodd, uint16_t index, uint16_t subindex, const uint8_t* data,
                                 std::size_t len) {
    std::shared_ptr<Parameter_t> p = findParameter(iodd, index, subindex);
    if (!p) {
        // An unknown parameter is not an error: the result has access rights 0, an empty name and
        // the value false. Data too short for a known parameter still throws from
        // decodeParameterValue.
        return DecodedParameter{};
    }
    DecodedParameter result;
    result.accessRights = p->accessRights;
    result.name = getDisplayName(iodd, p->itemNameTextId);
    result.value = decodeParameterValue(*p, data, len);
    return result;
}

}  // namespace Iodd
