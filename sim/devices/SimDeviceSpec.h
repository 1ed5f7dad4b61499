#pragma once

// The description of one simulated IO-Link device as the device file gives it.
// Both simulators (co-processor and EtherNet/IP master) host devices built from
// these records, and tests use the same records to know what a decoder must see.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltra::sim {

using Bytes = std::vector<std::uint8_t>;

enum class SignalKind { Sine, Square, Counter, Output };

// How a field's raw value moves over time (or follows the process-data output).
struct Signal {
    SignalKind kind = SignalKind::Sine;
    double min = 0;
    double max = 0;
    std::int64_t periodMs = 0;  // sine, square
    std::int64_t stepMs = 0;    // counter
    int outputBit = 0;          // output: bit of the output record, counted from the LSB of its last byte
};

enum class FieldType { Integer, UInteger, Boolean, Float32 };

struct ProcessDataField {
    int subindex = 0;
    std::string name;
    FieldType type = FieldType::UInteger;
    std::string typeName;  // the IODD datatype name as written in the file ("IntegerT", ...)
    int bitOffset = 0;     // from the least significant bit of the record's last byte
    int bitLength = 0;
    std::optional<double> gradient;
    std::optional<double> offset;
    std::optional<int> unitCode;
    std::string unit;
    Signal signal;

    // The raw value the field carries at `timeMs` with `output` as process-data output.
    // Float32 values are rounded to float precision, integers to whole numbers within range.
    double rawAt(std::int64_t timeMs, const Bytes& output) const;
    // raw × gradient + offset for numbers (gradient 1, offset 0 when absent); 0 or 1 for booleans.
    double decodedAt(std::int64_t timeMs, const Bytes& output) const;
    bool isBoolean() const { return type == FieldType::Boolean; }
};

// One process-data input record; a device with a condition variable has one per value.
struct ProcessDataLayout {
    std::optional<std::int64_t> condition;  // nullopt: the device has no condition variable
    int bitLength = 0;
    std::vector<ProcessDataField> fields;

    int byteLength() const { return (bitLength + 7) / 8; }
    Bytes encode(std::int64_t timeMs, const Bytes& output) const;
};

struct ParameterSpec {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    Bytes initial;
    bool writable = false;
    bool isText = false;  // text parameters accept any length from 1 to 232 bytes
    std::string comment;
};

struct ConditionSpec {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    std::int64_t initial = 0;
};

struct DeviceSpec {
    int port = 0;  // 1..4 on the on-board master
    std::string name;
    std::uint16_t vendorId = 0;
    std::uint32_t deviceId = 0;
    std::uint8_t revisionId = 0x11;
    int minCycleTimeMs = 0;
    std::map<int, std::string> identification;  // ISDU index 16..27 -> text
    std::optional<ConditionSpec> condition;
    std::vector<ParameterSpec> parameters;
    std::vector<ProcessDataLayout> processDataIn;
    int processDataOutBitLength = 0;

    int processDataOutByteLength() const { return (processDataOutBitLength + 7) / 8; }
    // The layout for a condition value: the one with that value, else the one without
    // condition, else the first. Null only for a device without layouts.
    const ProcessDataLayout* layoutFor(std::int64_t conditionValue) const;

    // Vendor id (2 bytes) then device id (3 bytes) from `at` on, most significant
    // byte first, as every master's identity data carry them.
    void putIds(std::uint8_t* at) const {
        at[0] = static_cast<std::uint8_t>(vendorId >> 8);
        at[1] = static_cast<std::uint8_t>(vendorId);
        at[2] = static_cast<std::uint8_t>(deviceId >> 16);
        at[3] = static_cast<std::uint8_t>(deviceId >> 8);
        at[4] = static_cast<std::uint8_t>(deviceId);
    }
};

// Places `raw` (two's complement for negative integers, IEEE bits for Float32) into
// `record` at the field's bit position.
void placeField(Bytes& record, int bitOffset, int bitLength, std::uint64_t raw);

}  // namespace veltra::sim
