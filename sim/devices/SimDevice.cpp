/*
 * Answers parameter reads and writes and produces process data from a fixed DeviceSpec plus a
 * little changeable state behind one mutex. Public methods take the lock, and the helpers ending
 * in Locked expect it to be held; the mutex is not recursive, so a helper must not call a public
 * method that locks. The condition variable ties the two sides together: it is stored as an
 * ordinary parameter, and its present value selects the layout for input data, field readings and
 * direct parameter page 1. A parameter write can therefore change the shape of the next input
 * record.
 */
#include "sim/devices/SimDevice.h"

#include <algorithm>
#include <cmath>

namespace veltra::sim {
namespace {

constexpr int kFirstIdentificationIndex = 16;
constexpr int kLastIdentificationIndex = 27;
constexpr std::size_t kDirectPageSize = 16;
constexpr std::size_t kMaxTagLength = 32;

// Of the identification texts, only indexes 24 to 26 can be written.
bool isWritableTag(int index) { return index >= 24 && index <= 26; }

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Reads the bytes as unsigned, first byte highest: {0x01, 0x02} gives 258, and no bytes give 0.
std::int64_t bigEndianValue(const Bytes& bytes) {
    std::int64_t v = 0;
    for (auto b : bytes) v = (v << 8) | b;
    return v;
}

// Direct-parameter length byte of a process-data record.
std::uint8_t processDataLengthCode(int bitLength) {
    if (bitLength <= 0) return 0;
    constexpr std::uint8_t kSio = 0x40;
    // Up to 16 bits the length is given in bits: 12 bits give 0x40 | 12 = 0x4C.
    if (bitLength <= 16) return static_cast<std::uint8_t>(kSio | bitLength);
    constexpr std::uint8_t kByteUnits = 0x80;
    // Longer records are rounded up to whole bytes and stored as the count less one: 32 bits are 4
    // bytes and give 0xC3, and 17 bits count as 3 bytes and give 0xC2.
    return static_cast<std::uint8_t>(kByteUnits | kSio | ((bitLength + 7) / 8 - 1));
}

}  // namespace

// The low six bits hold a step count and the top two choose the range: steps of 0.1 ms from 0, of
// 0.4 ms from 6.4 or of 1.6 ms from 32. So 2.3 ms gives 23 (0x17), 10 ms gives 0x40 | 9 = 0x49 and
// 40 ms gives 0x80 | 5 = 0x85. The clamp keeps rounding from spilling into the range bits: 31.9 ms
// rounds to 64 steps and is held at 63. Anything above 132.8 ms is encoded as 132.8 ms.
std::uint8_t encodeCycleTime(double ms) {
    if (ms <= 6.3) return static_cast<std::uint8_t>(std::clamp<long>(std::lround(ms / 0.1), 0, 63));
    if (ms < 32.0) return static_cast<std::uint8_t>(0x40 | std::clamp<long>(std::lround((ms - 6.4) / 0.4), 0, 63));
    return static_cast<std::uint8_t>(0x80 | std::clamp<long>(std::lround((ms - 32.0) / 1.6), 0, 63));
}

SimDevice::SimDevice(DeviceSpec spec) : spec_(std::move(spec)) { powerCycle(); }

void SimDevice::powerCycle() {
    std::lock_guard lock(mutex_);
    restoreFactoryLocked();
    output_.assign(static_cast<std::size_t>(spec_.processDataOutByteLength()), 0);
    behaviour_ = IsduBehaviour::Normal;
    indexBehaviour_.clear();
    writes_.clear();
}

// Resets the parameters only; output, ISDU behaviour and recorded writes stay, unlike in
// powerCycle. Clearing the vector invalidates every pointer that findLocked has returned.
void SimDevice::restoreFactoryLocked() {
    parameters_.clear();
    for (const auto& [index, text] : spec_.identification) {
        ParameterSpec p;
        p.index = static_cast<std::uint16_t>(index);
        p.initial = textBytes(text);
        p.isText = true;
        p.writable = isWritableTag(index);
        parameters_.push_back({p, p.initial});
    }
    // findLocked returns the first match, so an identification text added above hides a listed
    // parameter with the same index and subindex.
    for (const auto& p : spec_.parameters) parameters_.push_back({p, p.initial});
    // A condition variable that the spec does not list as a parameter still has to be readable and
    // writable, so it gets a one-byte parameter of its own.
    if (spec_.condition && !findLocked(spec_.condition->index, spec_.condition->subindex)) {
        ParameterSpec p;
        p.index = spec_.condition->index;
        p.subindex = spec_.condition->subindex;
        p.initial = {static_cast<std::uint8_t>(spec_.condition->initial)};
        p.writable = true;
        parameters_.push_back({p, p.initial});
    }
}

SimDevice::StoredParameter* SimDevice::findLocked(std::uint16_t index, std::uint8_t subindex) {
    auto it = std::find_if(parameters_.begin(), parameters_.end(), [&](const StoredParameter& p) {
        return p.spec.index == index && p.spec.subindex == subindex;
    });
    return it == parameters_.end() ? nullptr : &*it;
}

const SimDevice::StoredParameter* SimDevice::findLocked(std::uint16_t index, std::uint8_t subindex) const {
    // Casting const away is harmless here, since the other overload only searches.
    return const_cast<SimDevice*>(this)->findLocked(index, subindex);
}

std::int64_t SimDevice::conditionLocked() const {
    if (!spec_.condition) return 0;
    const auto* p = findLocked(spec_.condition->index, spec_.condition->subindex);
    return p ? bigEndianValue(p->value) : spec_.condition->initial;
}

std::int64_t SimDevice::condition() const {
    std::lock_guard lock(mutex_);
    return conditionLocked();
}

const ProcessDataLayout* SimDevice::currentLayout() const {
    std::lock_guard lock(mutex_);
    return spec_.layoutFor(conditionLocked());
}

Bytes SimDevice::processDataIn(std::int64_t timeMs) const {
    std::lock_guard lock(mutex_);
    // Layout, condition and output are read under one lock, so a record never mixes the state
    // before and after a write.
    const auto* layout = spec_.layoutFor(conditionLocked());
    return layout ? layout->encode(timeMs, output_) : Bytes{};
}

int SimDevice::processDataInByteLength() const {
    // currentLayout takes the mutex itself; locking here as well would deadlock.
    const auto* layout = currentLayout();
    return layout ? layout->byteLength() : 0;
}

void SimDevice::setProcessDataOut(const Bytes& data) {
    std::lock_guard lock(mutex_);
    // Shorter data replace only the leading bytes: 2 bytes written to a 4-byte output leave the
    // last two as they were.
    const std::size_t n = std::min(data.size(), output_.size());
    std::copy_n(data.begin(), n, output_.begin());
}

Bytes SimDevice::processDataOut() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::vector<FieldReading> SimDevice::fieldsAt(std::int64_t timeMs) const {
    std::lock_guard lock(mutex_);
    std::vector<FieldReading> readings;
    const auto* layout = spec_.layoutFor(conditionLocked());
    if (!layout) return readings;
    for (const auto& f : layout->fields) {
        readings.push_back({f.name, f.subindex, f.typeName, f.isBoolean(), f.rawAt(timeMs, output_),
                            f.decodedAt(timeMs, output_), f.unitCode, f.unit});
    }
    return readings;
}

// Built anew for each read, so the input length byte follows the condition variable. Offsets not
// set here stay 0.
Bytes SimDevice::directParameterPage1Locked() const {
    Bytes page(kDirectPageSize, 0);
    const auto minCycle = encodeCycleTime(spec_.minCycleTimeMs);
    const auto* layout = spec_.layoutFor(conditionLocked());
    page[1] = minCycle;  // master cycle time: the master runs the device at its minimum
    page[2] = minCycle;
    page[4] = spec_.revisionId;
    page[5] = processDataLengthCode(layout ? layout->bitLength : 0);
    page[6] = processDataLengthCode(spec_.processDataOutBitLength);
    spec_.putIds(&page[7]);
    return page;
}

IsduBehaviour SimDevice::behaviourLocked(std::uint16_t index) const {
    auto it = indexBehaviour_.find(index);
    // An index setting counts even when it is Normal, so one index can go on answering while the
    // rest of the device is silent.
    return it != indexBehaviour_.end() ? it->second : behaviour_;
}

// An empty result means the request goes ahead. Reads and writes both ask this first, so a failing
// or silent index behaves so even if it does not exist.
std::optional<IsduResult> SimDevice::refusalLocked(std::uint16_t index) const {
    switch (behaviourLocked(index)) {
    case IsduBehaviour::Silent: return IsduResult::noAnswer();
    case IsduBehaviour::Fail: return IsduResult::error(isdu::kServiceUnavailable);
    case IsduBehaviour::Normal: break;
    }
    return std::nullopt;
}

IsduResult SimDevice::readParameter(std::uint16_t index, std::uint8_t subindex) const {
    std::lock_guard lock(mutex_);
    if (auto refusal = refusalLocked(index)) return *refusal;
    if (index == isdu::kDirectParameterPage1 || index == isdu::kDirectParameterPage2) {
        const Bytes page = index == isdu::kDirectParameterPage1 ? directParameterPage1Locked() : Bytes(kDirectPageSize, 0);
        // Subindex 0 reads the whole page and 1 to 16 read one byte each: subindex 3 gives
        // page[2], the minimum cycle time.
        if (subindex == 0) return IsduResult::success(page);
        if (subindex <= kDirectPageSize) return IsduResult::success({page[subindex - 1u]});
        return IsduResult::error(isdu::kSubindexNotAvailable);
    }
    if (index == isdu::kSystemCommand) return IsduResult::error(isdu::kAccessDenied);
    if (const auto* p = findLocked(index, subindex)) return IsduResult::success(p->value);
    // Tells an unknown index apart from a known one that lacks this subindex, as the two have
    // different error codes.
    const bool indexKnown = std::any_of(parameters_.begin(), parameters_.end(),
                                        [&](const StoredParameter& p) { return p.spec.index == index; });
    return IsduResult::error(indexKnown ? isdu::kSubindexNotAvailable : isdu::kIndexNotAvailable);
}

IsduResult SimDevice::writeParameter(std::uint16_t index, std::uint8_t subindex, const Bytes& data) {
    std::lock_guard lock(mutex_);
    IsduResult result = writeLocked(index, subindex, data);
    // Refused writes are recorded too, with accepted false; silent ones are not. Restoring factory
    // settings keeps this list, so the restore command itself appears in it.
    if (!result.silent) writes_.push_back({index, subindex, data, result.ok});
    return result;
}

IsduResult SimDevice::writeLocked(std::uint16_t index, std::uint8_t subindex, const Bytes& data) {
    if (auto refusal = refusalLocked(index)) return *refusal;
    if (index == isdu::kSystemCommand) {
        // A system command is exactly one byte. Codes other than the factory restore are accepted
        // without any effect.
        if (data.size() != 1) return IsduResult::error(data.empty() ? isdu::kLengthUnderrun : isdu::kLengthOverrun);
        if (data[0] == isdu::kRestoreFactorySettings) restoreFactoryLocked();
        return IsduResult::success();
    }
    if (index == isdu::kDirectParameterPage1 || index == isdu::kDirectParameterPage2) {
        return IsduResult::error(isdu::kAccessDenied);
    }
    auto* p = findLocked(index, subindex);
    if (!p) return IsduResult::error(isdu::kIndexNotAvailable);
    if (!p->spec.writable) return IsduResult::error(isdu::kAccessDenied);
    if (data.empty()) return IsduResult::error(isdu::kLengthUnderrun);
    // Text may have any length from 1 up to its limit, 32 bytes for the writable tags and
    // isdu::kMaxData for other text.
    if (p->spec.isText) {
        const std::size_t limit = isWritableTag(index) && index <= kLastIdentificationIndex &&
                                          index >= kFirstIdentificationIndex
                                      ? kMaxTagLength
                                      : isdu::kMaxData;
        if (data.size() > limit) return IsduResult::error(isdu::kLengthOverrun);
    } else if (data.size() != p->spec.initial.size()) {
        // Other values keep the length of their initial value: for a 2-byte parameter, 1 byte is
        // an underrun and 3 bytes are an overrun.
        return IsduResult::error(data.size() < p->spec.initial.size() ? isdu::kLengthUnderrun : isdu::kLengthOverrun);
    }
    // A condition value is checked before it is stored, because one without a matching layout
    // would leave the device with no input record to encode.
    if (spec_.condition && spec_.condition->index == index && spec_.condition->subindex == subindex) {
        const std::int64_t value = bigEndianValue(data);
        const bool hasLayout = std::any_of(spec_.processDataIn.begin(), spec_.processDataIn.end(),
                                           [&](const ProcessDataLayout& l) { return l.condition == value; });
        if (!hasLayout) return IsduResult::error(isdu::kValueOutOfRange);
    }
    p->value = data;
    return IsduResult::success();
}

void SimDevice::setIsduBehaviour(IsduBehaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = behaviour;
    // Also drops the settings for single indexes, so set the general behaviour first and the
    // exceptions after it.
    indexBehaviour_.clear();
}

void SimDevice::setIsduBehaviour(std::uint16_t index, IsduBehaviour behaviour) {
    std::lock_guard lock(mutex_);
    indexBehaviour_[index] = behaviour;
}

IsduBehaviour SimDevice::isduBehaviour(std::uint16_t index) const {
    std::lock_guard lock(mutex_);
    return behaviourLocked(index);
}

std::vector<RecordedWrite> SimDevice::recordedWrites() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace veltra::sim
