/*
 * Computes what a simulated device sends at a given time. A field's signal yields a plain number,
 * rawAt fits it to the field's type and width, and from there it goes either through rawBits and
 * placeField into the record or through decodedAt into the engineering value. Both paths start
 * from rawAt, so the expected reading and the encoded bytes agree. Nothing here keeps state: the
 * same time and output bytes give the same result.
 */
#include "sim/devices/SimDeviceSpec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace veltra::sim {
namespace {

// Modulo that stays non-negative for negative times.
std::int64_t floorMod(std::int64_t value, std::int64_t divisor) {
    // The % operator takes the sign of the dividend: -1 % 10 is -1, which the correction turns
    // into 9.
    const std::int64_t r = value % divisor;
    return r < 0 ? r + divisor : r;
}

// Rounds down rather than towards zero: -1 by 1000 gives (-1 - 999) / 1000 = -1. Plain division
// would give 0 and make the counter step around time zero last twice as long.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
    return (value - floorMod(value, divisor)) / divisor;
}

bool outputBitSet(const Bytes& output, int bit) {
    if (bit < 0) return false;
    const std::size_t fromEnd = static_cast<std::size_t>(bit / 8);
    // A bit beyond the output data reads as 0, so a device that has received no output yet shows
    // the signal low.
    if (fromEnd >= output.size()) return false;
    return (output[output.size() - 1 - fromEnd] >> (bit % 8)) & 1;
}

double signalValue(const Signal& s, std::int64_t timeMs, const Bytes& output) {
    switch (s.kind) {
    case SignalKind::Sine: {
        const double mid = (s.min + s.max) / 2;
        if (s.periodMs <= 0) return mid;
        const double phase = static_cast<double>(floorMod(timeMs, s.periodMs)) / static_cast<double>(s.periodMs);
        return mid + (s.max - s.min) / 2 * std::sin(2 * std::numbers::pi * phase);
    }
    case SignalKind::Square:
        if (s.periodMs <= 0) return s.min;
        // Doubling the remainder avoids halving an odd period. With a period of 5, times 0 to 2
        // give min and times 3 and 4 give max.
        return floorMod(timeMs, s.periodMs) * 2 >= s.periodMs ? s.max : s.min;
    case SignalKind::Counter: {
        // Both ends count: 0 to 3 has a span of 4, so with 10 ms steps the counter shows 3 at 30
        // ms and 0 again at 40 ms.
        const auto span = static_cast<std::int64_t>(std::llround(s.max - s.min)) + 1;
        if (s.stepMs <= 0 || span <= 0) return s.min;
        return s.min + static_cast<double>(floorMod(floorDiv(timeMs, s.stepMs), span));
    }
    case SignalKind::Output:
        return outputBitSet(output, s.outputBit) ? 1 : 0;
    }
    return 0;
}

// Integer range of a field so that a rounding never wraps around.
double clampToField(double v, FieldType type, int bitLength) {
    // An 8-bit Integer is held to -128..127 and an 8-bit UInteger to 0..255. Capping the width at
    // 63 keeps the limits inside what the 64-bit casts in rawBits can hold.
    const int bits = std::clamp(bitLength, 1, 63);
    if (type == FieldType::Integer) {
        const double lo = -std::ldexp(1.0, bits - 1);
        const double hi = std::ldexp(1.0, bits - 1) - 1;
        return std::clamp(v, lo, hi);
    }
    return std::clamp(v, 0.0, std::ldexp(1.0, bits) - 1);
}

std::uint64_t rawBits(const ProcessDataField& f, double raw) {
    switch (f.type) {
    case FieldType::Float32: {
        const float value = static_cast<float>(raw);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }
    case FieldType::Boolean:
        return raw != 0 ? 1 : 0;
    case FieldType::Integer:
        // The step through int64 is needed because converting a negative double straight to an
        // unsigned type is undefined. It leaves two's complement, so -1 in an 8-bit field is
        // written as 0xFF.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(raw));
    case FieldType::UInteger:
        return static_cast<std::uint64_t>(raw);
    }
    return 0;
}

}  // namespace

double ProcessDataField::rawAt(std::int64_t timeMs, const Bytes& output) const {
    const double v = signalValue(signal, timeMs, output);
    switch (type) {
    case FieldType::Float32: return static_cast<double>(static_cast<float>(v));
    case FieldType::Boolean: return v != 0 ? 1 : 0;
    case FieldType::Integer:
    case FieldType::UInteger: return clampToField(std::round(v), type, bitLength);
    }
    return v;
}

double ProcessDataField::decodedAt(std::int64_t timeMs, const Bytes& output) const {
    const double raw = rawAt(timeMs, output);
    if (isBoolean()) return raw;
    return raw * gradient.value_or(1.0) + offset.value_or(0.0);
}

// Bit 0 is the lowest bit of the last byte. In a 4-byte record, 0x0177 at offset 16 with 16 bits
// puts 0x77 in byte 1 and 0x01 in byte 0. Zero bits are cleared as well as ones set, so an earlier
// value is fully replaced, and positions outside the record are skipped.
void placeField(Bytes& record, int bitOffset, int bitLength, std::uint64_t raw) {
    for (int b = 0; b < bitLength && b < 64; ++b) {
        const int pos = bitOffset + b;
        const std::size_t fromEnd = static_cast<std::size_t>(pos / 8);
        if (pos < 0 || fromEnd >= record.size()) continue;
        auto& byte = record[record.size() - 1 - fromEnd];
        const auto mask = static_cast<std::uint8_t>(1u << (pos % 8));
        if ((raw >> b) & 1) byte |= mask;
        else byte &= static_cast<std::uint8_t>(~mask);
    }
}

Bytes ProcessDataLayout::encode(std::int64_t timeMs, const Bytes& output) const {
    Bytes record(static_cast<std::size_t>(byteLength()), 0);
    // Bits that no field covers stay 0, and where fields overlap the later one in the list wins.
    for (const auto& f : fields) placeField(record, f.bitOffset, f.bitLength, rawBits(f, f.rawAt(timeMs, output)));
    return record;
}

// An exact match wins even when it stands after a layout without condition, so that one is only
// remembered during the loop. The pointer refers into processDataIn and is invalid once that
// vector changes.
const ProcessDataLayout* DeviceSpec::layoutFor(std::int64_t conditionValue) const {
    const ProcessDataLayout* unconditioned = nullptr;
    for (const auto& layout : processDataIn) {
        if (layout.condition && *layout.condition == conditionValue) return &layout;
        if (!layout.condition && !unconditioned) unconditioned = &layout;
    }
    if (unconditioned) return unconditioned;
    return processDataIn.empty() ? nullptr : &processDataIn.front();
}

}  // namespace veltra::sim
