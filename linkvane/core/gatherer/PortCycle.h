#pragma once

// The pieces of a gatherer's port cycle that do not depend on how the master is
// reached: pacing the cycles, filling and emptying the REST snapshots, and
// reading a device's identification and condition into its record. Each
// gatherer brings its own transfers and keeps its own log lines.

#include "linkvane/core/gatherer/DataGatherer.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltra::qevo {

// Decides what the gatherer loop does next: a publishing cycle once the
// data-rate interval is up, a silent one (device events only, no measurements)
// when two seconds went by without any cycle, else a pause until the next one
// is due.
class CyclePacer {
public:
    using Clock = std::chrono::steady_clock;
    enum class Step { Publish, Silent, Pause };
    // The longest pause: a changed data rate or a stop request is seen at least this often.
    static constexpr auto kLongestPause = std::chrono::milliseconds(50);
    // The stretch before a due cycle that is waited out in steps of kStep.
    static constexpr auto kFinalStretch = std::chrono::milliseconds(1);
    static constexpr auto kStep = std::chrono::microseconds(50);

    explicit CyclePacer(Clock::time_point start) : lastPublish(start), lastCycle(start) {}

    // The step due at `now`; a cycle step counts as run from `now` on.
    Step next(Clock::time_point now, std::int64_t intervalMs);
    // When the next cycle is due at this data rate.
    Clock::time_point nextDue(std::int64_t intervalMs) const;
    // Sleeps until the next cycle is due, or for the longest pause when that is earlier.
    void pause(std::int64_t intervalMs) const;

private:
    Clock::time_point lastPublish;
    Clock::time_point lastCycle;
};

// A port without a device: the snapshot says so and keeps nothing of the last one.
void clearSnapshot(ProcessDataSnapshot& snapshot);
// The port's latest data as the REST API is to see them.
void copyToSnapshot(const PortData& port, ProcessDataSnapshot& snapshot);
// No description for the device: its bytes are published as they came.
void useRawValues(PortData& port);
// The device left the port: what was read of it no longer holds.
void forgetDevice(DeviceRecord& record, PortData& port);

// The device's description turns the port's bytes into units and values
// (`decode`: input -> a pair or struct of units, values; it throws when the
// bytes do not fit). On such a fault the port keeps the values it had.
template <typename Decode>
void decodeWithDescription(PortData& port, Decode decode) {
    port.ioddAvailable = true;
    try {
        auto [units, values] = decode(port.input);
        port.values = std::move(values);
        port.units = std::move(units);
    } catch (const std::exception& error) {
        spdlog::warn("iodd transform exception: {}", error.what());
    }
}

// ISDU index/subindex of the device's IO-Link revision.
constexpr std::uint16_t kRevisionIdIndex = 0;
constexpr std::uint16_t kRevisionIdSubindex = 5;
// The revision byte as the records show it.
inline std::string ioLinkRevisionText(std::uint8_t revisionId) { return revisionId == 0x10 ? "1.0" : "1.1"; }

struct IdentificationText {
    std::uint16_t index;
    std::string DeviceRecord::*field;
};

// The identification texts (ISDU 16-27) in the order they are read.
inline constexpr std::array<IdentificationText, 12> kIdentificationTexts{{
    {16, &DeviceRecord::vendorName},       {18, &DeviceRecord::productName},
    {17, &DeviceRecord::vendorText},       {19, &DeviceRecord::productId},
    {20, &DeviceRecord::productText},      {21, &DeviceRecord::serialNumber},
    {22, &DeviceRecord::hardwareRevision}, {23, &DeviceRecord::firmwareRevision},
    {24, &DeviceRecord::applicationSpecificTag}, {25, &DeviceRecord::functionTag},
    {26, &DeviceRecord::locationTag},      {27, &DeviceRecord::productUri},
}};

// An identification text (ISDU 16-27) as the standard variables describe it;
// nothing when the bytes decode to no text. Throws when they do not fit.
std::optional<std::string> standardIdentificationText(std::uint16_t index, std::uint16_t subindex,
                                                      const std::vector<std::uint8_t>& bytes);

// One identification text of the device on `port`, "-" when it could not be
// read (`bytes` empty) or is no text. `decode` yields the text or nothing and
// may throw when the bytes do not fit.
template <typename Decode>
std::string identificationText(std::size_t port, std::uint16_t index, std::uint16_t subindex,
                               const std::optional<std::vector<std::uint8_t>>& bytes, Decode decode) {
    if (!bytes) {
        spdlog::warn("readStringParameter: Parameter unavailable index {}, subindex {} on port {}.", index, subindex,
                     port);
        return "-";
    }
    try {
        return decode(*bytes).value_or("-");
    } catch (const std::exception&) {
        spdlog::warn("readStringParameter: Exception occured when reading index {}, subindex {} on port {}.", index,
                     subindex, port);
        return "-";
    }
}

// Reads the condition variable `info` names (index, subindex, usable) into the
// record through `read` (index, subindex -> bytes, empty when the read failed).
// A description without a usable condition clears it. The record is marked read
// only once the value is known: a failed read must not let measurements through
// decoded with a layout that may not be the device's. True when a value was taken.
template <typename Info, typename Read>
bool readConditionInto(DeviceRecord& record, const Info& info, Read read) {
    if (!info.usable) {
        record.conditionRead = false;
        record.condition = 0;
        record.conditionIndex = 0;
        record.conditionSubindex = 0;
        return false;
    }
    const std::vector<std::uint8_t> bytes = read(info.index, info.subindex);
    if (bytes.size() != 1) {
        return false;
    }
    record.conditionRead = true;
    record.condition = bytes[0];
    record.conditionIndex = info.index;
    record.conditionSubindex = info.subindex;
    return true;
}

}  // namespace veltra::qevo
