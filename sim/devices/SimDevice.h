#pragma once

// One simulated IO-Link device at run time: its parameters (which writes change),
// its process-data output (which the master writes) and its process-data input
// (a function of time and of that output). Thread-safe: a simulator may serve
// ISDU requests and process data from different threads.

#include "sim/devices/SimDeviceSpec.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace veltra::sim {

// IO-Link ISDU error codes as a device answers them (error code, additional code).
namespace isdu {
inline constexpr std::uint8_t kErrorCode = 0x80;
inline constexpr std::uint8_t kIndexNotAvailable = 0x11;
inline constexpr std::uint8_t kSubindexNotAvailable = 0x12;
inline constexpr std::uint8_t kServiceUnavailable = 0x20;
inline constexpr std::uint8_t kAccessDenied = 0x23;
inline constexpr std::uint8_t kValueOutOfRange = 0x30;
inline constexpr std::uint8_t kLengthOverrun = 0x33;
inline constexpr std::uint8_t kLengthUnderrun = 0x34;
inline constexpr std::uint16_t kDirectParameterPage1 = 0;
inline constexpr std::uint16_t kDirectParameterPage2 = 1;
inline constexpr std::uint16_t kSystemCommand = 2;
inline constexpr std::uint8_t kRestoreFactorySettings = 0x82;
inline constexpr std::size_t kMaxData = 232;
}  // namespace isdu

struct IsduResult {
    bool ok = false;
    bool silent = false;  // the device does not answer at all (a simulator then sends nothing)
    Bytes data;           // read: the value
    std::uint8_t errorCode = 0;
    std::uint8_t additionalCode = 0;

    static IsduResult success(Bytes value = {}) { return {true, false, std::move(value), 0, 0}; }
    static IsduResult error(std::uint8_t additional) { return {false, false, {}, isdu::kErrorCode, additional}; }
    static IsduResult noAnswer() { return {false, true, {}, 0, 0}; }
};

// How the device treats ISDU requests, switchable at run time for tests.
enum class IsduBehaviour { Normal, Fail, Silent };

struct RecordedWrite {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    Bytes data;
    bool accepted = false;
};

// One field's value at a time, for tests that decode the input with an IODD.
struct FieldReading {
    std::string name;
    int subindex = 0;
    std::string typeName;
    bool isBoolean = false;
    double raw = 0;
    double decoded = 0;  // what a decoder using the IODD's gradient/offset must give
    std::optional<int> unitCode;
    std::string unit;
};

class SimDevice {
public:
    explicit SimDevice(DeviceSpec spec);

    const DeviceSpec& spec() const { return spec_; }

    // Process-data input record at `timeMs` (milliseconds since the simulation started).
    Bytes processDataIn(std::int64_t timeMs) const;
    // Length of the current input record in bytes (follows the condition variable).
    int processDataInByteLength() const;
    int processDataOutByteLength() const { return spec_.processDataOutByteLength(); }
    // The master's output; longer data are cut to the device's output length.
    void setProcessDataOut(const Bytes& data);
    Bytes processDataOut() const;

    IsduResult readParameter(std::uint16_t index, std::uint8_t subindex) const;
    IsduResult writeParameter(std::uint16_t index, std::uint8_t subindex, const Bytes& data);

    // Current value of the condition variable (0 when the device has none).
    std::int64_t condition() const;
    const ProcessDataLayout* currentLayout() const;
    std::vector<FieldReading> fieldsAt(std::int64_t timeMs) const;

    // For every index, or for one index only (an index setting wins over the general one).
    void setIsduBehaviour(IsduBehaviour behaviour);
    void setIsduBehaviour(std::uint16_t index, IsduBehaviour behaviour);
    IsduBehaviour isduBehaviour(std::uint16_t index) const;
    std::vector<RecordedWrite> recordedWrites() const;

    // Back to power-up state: parameters, output, behaviour and recorded writes.
    void powerCycle();

private:
    struct StoredParameter {
        ParameterSpec spec;
        Bytes value;
    };
    StoredParameter* findLocked(std::uint16_t index, std::uint8_t subindex);
    const StoredParameter* findLocked(std::uint16_t index, std::uint8_t subindex) const;
    Bytes directParameterPage1Locked() const;
    std::int64_t conditionLocked() const;
    IsduBehaviour behaviourLocked(std::uint16_t index) const;
    std::optional<IsduResult> refusalLocked(std::uint16_t index) const;
    IsduResult writeLocked(std::uint16_t index, std::uint8_t subindex, const Bytes& data);
    void restoreFactoryLocked();

    const DeviceSpec spec_;
    mutable std::mutex mutex_;
    std::vector<StoredParameter> parameters_;
    Bytes output_;
    IsduBehaviour behaviour_ = IsduBehaviour::Normal;
    std::map<std::uint16_t, IsduBehaviour> indexBehaviour_;
    std::vector<RecordedWrite> writes_;
};

// IO-Link encoding of a cycle time in a direct-parameter byte (time base in bits 7..6).
std::uint8_t encodeCycleTime(double milliseconds);

}  // namespace veltra::sim
