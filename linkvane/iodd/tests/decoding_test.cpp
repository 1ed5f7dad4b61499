/*
 * Feeds hand-made bytes through the decoder, from a single bit field up to whole process data and
 * parameters, and compares the results with values worked out by hand. The models are built in
 * code, where a test needs exact layouts, or parsed from fixture files, where the parser's view of
 * a device matters. Decoded variants are turned into strings by describe, and process data is
 * compared as a pair of JSON objects, units first and values second. The listing tests check that
 * the same condition value selects the same items and names as decoding does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "linkvane/iodd/Decoding.h"
#include "linkvane/iodd/IoddParser.h"
#include "linkvane/iodd/Listings.h"

namespace {
using namespace Iodd;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;

ProcessDataItem_t item(uint32_t type, uint16_t bitLength, uint16_t bitOffset) {
    ProcessDataItem_t i;
    i.type = type;
    i.bitLength = bitLength;
    i.bitOffset = bitOffset;
    return i;
}

// Puts the held type in front of the value, so a comparison also fails when the number is right
// but the variant alternative is wrong: "uint 3" is not "int 3". if constexpr is required, since a
// branch such as x.nanoseconds compiles for one alternative only.
std::string describe(const DataValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) return x ? "bool true" : "bool false";
            else if constexpr (std::is_same_v<T, uint64_t>) return "uint " + std::to_string(x);
            else if constexpr (std::is_same_v<T, int64_t>) return "int " + std::to_string(x);
            else if constexpr (std::is_same_v<T, float>) return "float " + std::to_string(x);
            else if constexpr (std::is_same_v<T, std::string>) return "string '" + x + "'";
            else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) return "bytes " + json(x).dump();
            else if constexpr (std::is_same_v<T, long double>) return "span " + std::to_string(static_cast<double>(x));
            else return "time " + std::to_string(x.nanoseconds);
        },
        v);
}

TEST(DecodeDataItem, CutsBitFieldsByTypeWithSignAndGuards) {
    // pdBits is the length of the process data and is separate from data.size(): the buffer may be
    // longer, and bits past pdBits do not belong to the process data even when their bytes exist.
    struct Case {
        Bytes data;
        ProcessDataItem_t item;
        uint16_t pdBits;
        std::string expected;
    };
    // Offsets count from the highest bit of the first byte. 16 bits at 0 are 0x0102 = 258; 8 bits
    // at 16 are 0x80, which is 128 unsigned and -128 signed. The last byte is 0x05, binary
    // 00000101, so offset 31 reads 1 and offset 30 reads 0.
    const Bytes four = {0x01, 0x02, 0x80, 0x05};
    // A string of 64 bits at offset 16 covers bytes 2 to 9 and ends at the first zero byte, so
    // "xyzw" behind it is dropped.
    const Bytes text = {0x00, 0x00, 'a', 'b', 'c', 0x00, 'x', 'y', 'z', 'w'};
    // Further traces: with 4 bits of process data in 0x07, the nibble 0111 counts, so offset 3 is
    // its last 1 and two bits at offset 2 give 3. A 64-bit integer at offset 4 spreads over nine
    // bytes. The 233-byte string is refused for its own length, as 240 bytes are there. 0xE93C7F00
    // is 3913056000 seconds; minus 2208988800, the seconds from 1900 to 1970, that is 1704067200.
    // Zero seconds lies below the switch, so 2^32 is added first: 4294967296 - 2208988800 =
    // 2085978496. A time span has 32 fraction bits, so 0x40000000 adds a quarter.
    const Case cases[] = {
        {four, item(IntegerT, 16, 0), 32, "int 258"},
        {four, item(UIntegerT, 8, 16), 32, "uint 128"},
        {four, item(IntegerT, 8, 16), 32, "int -128"},
        {four, item(BooleanT, 1, 31), 32, "bool true"},   // bit 0 of the last byte
        {four, item(BooleanT, 1, 30), 32, "bool false"},
        // Bits of a process data shorter than a byte sit at its low end, for every type.
        {{0x07}, item(BooleanT, 1, 3), 4, "bool true"},
        {{0x07}, item(UIntegerT, 2, 2), 4, "uint 3"},
        {Bytes(5, 0xFF), item(BooleanT, 1, 32), 32, "string 'Invalid'"},  // beyond the process data
        {{0x0F, 0xFF}, item(IntegerT, 12, 4), 16, "int -1"},
        {{0x0F, 0xFF}, item(UIntegerT, 12, 4), 16, "uint 4095"},
        {{0x7F, 0xFF}, item(IntegerT, 16, 0), 16, "int 32767"},
        {Bytes(9, 0xFF), item(UIntegerT, 64, 4), 72, "uint 18446744073709551615"},
        {Bytes(9, 0xFF), item(IntegerT, 64, 3), 72, "int -1"},
        {four, item(UIntegerT, 1, 0), 32, "string 'Invalid'"},
        {Bytes(9, 0), item(UIntegerT, 65, 0), 72, "string 'Invalid'"},
        {{0x40, 0x49, 0x0F, 0xDB}, item(Float32T, 32, 0), 32, "float 3.141593"},
        {Bytes(5, 0), item(Float32T, 32, 4), 40, "string 'Invalid'"},
        {text, item(StringT, 64, 16), 80, "string 'abc'"},
        {Bytes(240, 'a'), item(StringT, 8 * 233, 0), 1920, "string 'Invalid'"},
        {{0x10, 0x01, 0x02, 0x03}, item(OctetStringT, 24, 8), 32, "bytes [1,2,3]"},
        {four, item(None, 8, 0), 32, "string 'Unkown datatype'"},
        {four, item(99, 8, 0), 32, "string 'Invalid'"},
        // TimeT: 2024-01-01 counted from 1900 (era switch at 2650752000), fraction one half.
        {{0xE9, 0x3C, 0x7F, 0x00, 0x80, 0, 0, 0}, item(TimeT, 64, 0), 64, "time 1704067200500000000"},
        {Bytes(8, 0), item(TimeT, 64, 0), 64, "time 2085978496000000000"},
        {Bytes(9, 0), item(TimeT, 64, 4), 72, "string 'Invalid'"},
        {{0, 0, 0, 2, 0x40, 0, 0, 0}, item(TimeSpanT, 64, 0), 64, "span 2.250000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.item.type) + " bits " + std::to_string(c.item.bitLength) + " at " +
                     std::to_string(c.item.bitOffset));
        // A throw is recorded as a failure of its row, and the remaining rows still run.
        try {
            EXPECT_EQ(describe(decodeDataItem(c.item, c.data.data(), c.data.size(), c.pdBits)), c.expected);
        } catch (const IODDException& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(DecodeDataItem, AnItemOutsideTheDataThrows) {
    const Bytes two = {1, 2};
    // Against 16 bits of data: 8 bits at offset 9 would end at bit 17, a length of 0 selects
    // nothing, and 24 bits of text need a third byte. These throw, whereas an unsupported width or
    // a Boolean past the end yields the string "Invalid".
    for (const ProcessDataItem_t& i : {item(UIntegerT, 8, 9), item(UIntegerT, 0, 0), item(StringT, 24, 0)}) {
        EXPECT_THROW(decodeDataItem(i, two.data(), two.size(), 16), IODDException);
    }
    EXPECT_THROW(decodeDataItem(item(UIntegerT, 8, 0), two.data(), 0, 16), IODDException);
}

TEST(DecodeParameterValue, ReadsFromTheFirstBitAndHonoursAccessAndLength) {
    auto param = [](uint32_t type, uint16_t bits, uint32_t access = 1) {
        Parameter_t p;
        p.type = type;
        p.bitLength = bits;
        p.accessRights = access;
        return p;
    };
    const Bytes acme = {'A', 'C', 'M', 'E', 0, 0, 0, 0};
    // A declared string length is an upper bound: 512 bits allow 64 bytes, yet 8 or 3 received
    // bytes decode. An integer needs its full width, so one byte for 16 bits throws further down.
    EXPECT_EQ(describe(decodeParameterValue(param(StringT, 512), acme.data(), acme.size())), "string 'ACME'");
    EXPECT_EQ(describe(decodeParameterValue(param(StringT, 512), acme.data(), 3)), "string 'ACM'");
    EXPECT_EQ(describe(decodeParameterValue(param(IntegerT, 8), Bytes{0xFE}.data(), 1)), "int -2");
    // A parameter is read from the highest bit of its first byte, so a one-bit Boolean is set by
    // 0x80.
    EXPECT_EQ(describe(decodeParameterValue(param(BooleanT, 1), Bytes{0x80}.data(), 1)), "bool true");
    // Access 2 is answered before the data is examined, which is why a null pointer with length 0
    // is acceptable here; the same call with access 1 throws.
    EXPECT_EQ(describe(decodeParameterValue(param(UIntegerT, 16, 2), nullptr, 0)), "string 'Write Only'");
    EXPECT_THROW(decodeParameterValue(param(UIntegerT, 16), nullptr, 0), IODDException);
    EXPECT_THROW(decodeParameterValue(param(UIntegerT, 16), Bytes{1}.data(), 1), IODDException);

    Iodd_t standard;  // identification reads use a model made without a file
    DecodedParameter vendor = decodeParameter(standard, 16, 0, acme.data(), acme.size());
    EXPECT_EQ(vendor.name, "Vendor Name");
    EXPECT_EQ(vendor.accessRights, 1u);
    EXPECT_EQ(describe(vendor.value), "string 'ACME'");
    DecodedParameter absent = decodeParameter(standard, 999, 0, acme.data(), acme.size());
    // An index the model does not know is no exception: access rights 0 mark it, and the value is
    // a mere false.
    EXPECT_EQ(absent.accessRights, 0u);
    EXPECT_EQ(describe(absent.value), "bool false");
}

// A model with two variants chosen by a condition, a scaled and an unscaled item.
Iodd_t conditionModel() {
    Iodd_t iodd;
    iodd.conditionIndex = 80;
    iodd.conditionType = UIntegerT;
    iodd.conditionBitLength = 8;
    // This equals the first variant's length. The second variant is 24 bits long, so code that
    // measures it against this model-wide figure would go wrong.
    iodd.processDataInBitLength = 16;
    iodd.texts = {{"T_Temp", "Temperature"}, {"T_Raw", "Raw"}, {"T_Arr", "Level"}};
    ProcessData_t first;
    first.conditionValue = 1;
    first.inBitLength = 16;
    ProcessDataItem_t temp = item(UIntegerT, 16, 0);
    temp.name = "T_Temp";
    temp.subindex = 1;
    first.inItems = {temp};
    ProcessDataRecordItemInfo_t info;
    info.gradient = 0.5;
    info.offset = -40;
    info.unitCode = 1001;
    // The subindex ties the scaling to its item: temp has subindex 1 as well. Scaling is value *
    // gradient + offset, here 500 * 0.5 - 40 = 210.
    info.subindex = 1;
    first.inInfos = {info};
    ProcessData_t second;
    second.conditionValue = 2;
    second.inBitLength = 24;
    // The copy keeps the type, position and subindex of temp, but the second variant has no
    // inInfos, so the same bytes come out unscaled as 500 and without a unit.
    ProcessDataItem_t raw = temp;
    raw.name = "T_Raw";
    ProcessDataItem_t level0 = item(UIntegerT, 4, 16), level1 = item(UIntegerT, 4, 20);
    // The brackets are not part of the text id: T_Arr is looked up and the suffix is put back,
    // giving "Level[0]".
    level0.name = "T_Arr[0]";
    level1.name = "T_Arr[1]";
    second.inItems = {raw, level0, level1};
    iodd.processData = {first, second};
    return iodd;
}

TEST(DecodeProcessData, ScalesNamesAndPicksTheVariantOfTheCondition) {
    const Iodd_t iodd = conditionModel();
    const Bytes data = {0x01, 0xF4, 0x35};  // 500, then the nibbles 3 and 5
    auto [units, values] = decodeProcessData(data.data(), 2, iodd, 1);
    EXPECT_EQ(values, json({{"Temperature", 210.0}}));
    EXPECT_EQ(units, json({{"Temperature", "°C"}}));

    // The second layout is 24 bits long: measured against its own length.
    auto [units2, values2] = decodeProcessData(data.data(), 3, iodd, 2);
    EXPECT_EQ(values2, json({{"Raw", 500}, {"Level[0]", 3}, {"Level[1]", 5}}));
    EXPECT_TRUE(units2.empty());
    // Two bytes satisfy the first variant but not the 24 bits of the second.
    EXPECT_THROW(decodeProcessData(data.data(), 2, iodd, 2), IODDException);

    // An unknown condition value falls back to the first variant.
    EXPECT_EQ(decodeProcessData(data.data(), 3, iodd, 7).second, json({{"Temperature", 210.0}}));
    EXPECT_THROW(decodeProcessData(data.data(), 1, iodd, 1), IODDException);

    Iodd_t empty;
    auto [noUnits, noValues] = decodeProcessData(data.data(), 3, empty, 0);
    EXPECT_TRUE(noUnits.empty());
    EXPECT_TRUE(noValues.empty());
}

TEST(DecodeProcessData, ScaledValuesUseOneRoundingAndNameMissingUnits) {
    ProcessDataInfo_t info;
    info.gradient = 0.1;
    info.offset = 0;
    info.unitCode = 0;
    EXPECT_EQ(scaledValue(info, int64_t{-100}), json({{"unit", "Missing Unit"}, {"value", -10.0}}));
    info.unitCode = 1137;
    // JSON numbers are compared exactly, so the expectation uses std::fma as well: multiplying and
    // adding in one step rounds once, and two separate roundings could differ in the last digit.
    EXPECT_EQ(scaledValue(info, 2.5f), json({{"unit", "bar"}, {"value", std::fma(0.1, 2.5, 0.0)}}));
    EXPECT_EQ(timeSpanValue(2.25L), json({{"unit", "s"}, {"value", 2.25}}));
}

TEST(DecodeProcessData, TimeValuesAreFormattedInUtcWithMilliseconds) {
    Iodd_t iodd;
    iodd.processDataInBitLength = 128;
    ProcessData_t pd;
    ProcessDataItem_t t = item(TimeT, 64, 0), span = item(TimeSpanT, 64, 64);
    t.name = "V_T";
    span.name = "V_S";
    iodd.texts = {{"V_T", "When"}, {"V_S", "How long"}};
    pd.inItems = {t, span};
    iodd.processData = {pd};
    // The first eight bytes are seconds and fraction of the time, with 0x80000000 as half a
    // second, shown as .500. The next eight are the span: 2 + 0x40000000 / 2^32 = 2.25. A time
    // becomes a string, a span an object with its unit.
    const Bytes data = {0xE9, 0x3C, 0x7F, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 2, 0x40, 0, 0, 0};
    auto values = decodeProcessData(data.data(), data.size(), iodd, 0).second;
    EXPECT_EQ(values, json({{"When", "2024-01-01T00:00:00.500Z"}, {"How long", {{"unit", "s"}, {"value", 2.25}}}}));
}

TEST(ConditionAndListings, TellWhereTheConditionIsAndWhichItemsADeviceSends) {
    Iodd_t iodd = conditionModel();
    ConditionInfo info = getConditionInfo(iodd);
    EXPECT_EQ(info.index, 80);
    EXPECT_TRUE(info.usable);
    // The width decides whether the condition can be used: 8 bits can, 16 cannot. Listing by a
    // given condition value still works on this changed model.
    iodd.conditionBitLength = 16;
    EXPECT_FALSE(getConditionInfo(iodd).usable);

    ProcessDataItemList second = listProcessDataItems(iodd, 2);
    ASSERT_EQ(second.valueItems.size(), 3u);
    EXPECT_EQ(second.valueItems[0].name, "Raw");
    ProcessDataItemList unknown = listProcessDataItems(iodd, 9);
    EXPECT_TRUE(unknown.hasCondition);
    // The list reports the value that was asked for, although the items come from the first
    // variant, the same fallback decoding uses.
    EXPECT_EQ(unknown.conditionValue, 9);
    ASSERT_EQ(unknown.valueItems.size(), 1u);
    EXPECT_EQ(unknown.valueItems[0].name, "Temperature");

    Iodd_t plain;
    EXPECT_TRUE(listProcessDataItems(plain, 3).valueItems.empty());
    EXPECT_FALSE(listProcessDataItems(plain, 3).hasCondition);

    std::vector<Parameter_t> rw = listParameters(plain, 3);
    ASSERT_EQ(rw.size(), 4u);
    EXPECT_EQ(rw.front().index, 24);
    EXPECT_EQ(rw.back().index, 27);
    // 0 switches the access filter off and lists all fourteen; 7 matches no variable and gives an
    // empty list, not an error.
    EXPECT_EQ(listParameters(plain, 0).size(), 14u);
    EXPECT_TRUE(listParameters(plain, 7).empty());
}

TEST(ConditionAndListings, BooleansAndValuesAreListedApartUnderTheirDecodedNames) {
    std::optional<Iodd_t> iodd =
        parseIoddFile(std::string(LV_SOURCE_DIR) + "/sim/iodds/1234_70002_1.1/iodd.xml");
    ASSERT_TRUE(iodd);
    // Condition value 1 selects the fuller layout with one Boolean and two values; value 0,
    // checked last, has a single value.
    ProcessDataItemList full = listProcessDataItems(*iodd, 1);
    ASSERT_EQ(full.booleanItems.size(), 1u);
    EXPECT_EQ(full.booleanItems[0].name, "Switch");
    ASSERT_EQ(full.valueItems.size(), 2u);
    EXPECT_EQ(full.valueItems[1].name, "Signal quality");
    EXPECT_EQ(listProcessDataItems(*iodd, 0).valueItems.size(), 1u);
}

// Small IODDs built to show how real devices are described.
std::optional<Iodd_t> fixture(const std::string& name) {
    return parseIoddFile(std::string(LV_SOURCE_DIR) + "/linkvane/iodd/tests/fixtures/" + name + ".xml");
}

TEST(DecodeProcessData, BooleansAndNumbersArePlacedAlikeInALongerBlock) {
    // A 16-bit process data: level 1165 (14 bits), High set, Low clear. An
    // EtherNet/IP master delivers it at the start of a 32-byte block whose
    // tail here has the lowest bit of every byte set.
    std::optional<Iodd_t> iodd = fixture("booleans-in-a-longer-block");
    ASSERT_TRUE(iodd);
    Bytes exact = {0x12, 0x36};
    // 0x1236 is 4662; its upper 14 bits are 4662 / 4 = 1165, and the two bits left, 1 and 0, are
    // High and Low. Were Booleans counted from the end of the block, the final 0x01 would turn Low
    // on and High off.
    Bytes block(32, 0x01);
    block[0] = 0x12;
    block[1] = 0x36;
    const json expected = {{"Level", 1165}, {"High", true}, {"Low", false}};
    EXPECT_EQ(decodeProcessData(exact.data(), exact.size(), *iodd, 0).second, expected);
    EXPECT_EQ(decodeProcessData(block.data(), block.size(), *iodd, 0).second, expected);
}

TEST(DeviceVariables, WinOverTheStandardVariableOfTheirIndexAndAreListedOnce) {
    std::optional<Iodd_t> iodd = fixture("device-variable-at-standard-index");
    ASSERT_TRUE(iodd);
    // Index 25 is the device's record of two limits, not the standard function tag.
    EXPECT_FALSE(findParameter(*iodd, 25, 0));
    const Bytes limits = {0x00, 0x0A, 0x01, 0xF4};
    // The data passed for a subindex begins at that entry, not at the start of the record:
    // skipping two bytes leaves 0x01F4 = 500. Passing the whole record would read the lower limit,
    // 10.
    DecodedParameter upper = decodeParameter(*iodd, 25, 2, limits.data() + 2, 2);
    EXPECT_EQ(upper.name, "Upper limit");
    EXPECT_EQ(describe(upper.value), "uint 500");
    // Its own 8-byte serial number, read where the standard one allows 16.
    auto serial = findParameter(*iodd, 21, 0);
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->bitLength, 64);
    EXPECT_EQ(decodeParameter(*iodd, 21, 0, reinterpret_cast<const uint8_t*>("S-000042"), 8).name, "Serial number");
    // Standard variables the device does not declare are still found.
    EXPECT_EQ(decodeParameter(*iodd, 16, 0, reinterpret_cast<const uint8_t*>("ACME"), 4).name, "Vendor Name");

    std::map<std::pair<uint16_t, uint16_t>, int> seen;
    for (const Parameter_t& p : listParameters(*iodd, 0)) {
        // Counting by index and subindex exposes a variable listed twice, which the total number
        // of keys alone would hide.
        ++seen[{p.index, p.subindex}];
    }
    // Of the 14 standard variables, 21 and 25 give way to the device's own. Index 25 returns as
    // two entries, so 12 + 1 + 2 = 15 keys, and 25/0 must be gone.
    EXPECT_EQ(seen.size(), 12u + 1u + 2u);  // 12 standard ones left, 21, 25/1 and 25/2
    for (const auto& [key, times] : seen) {
        EXPECT_EQ(times, 1) << key.first << "/" << key.second;
    }
    EXPECT_FALSE(seen.count({25, 0}));
    EXPECT_EQ(listParameters(*iodd, 3).size(), 3u + 2u);  // tags 24, 26, 27 and the two limits
}

}  // namespace
