#include "linkvane/core/gatherer/PortCycle.h"

#include "linkvane/iodd/Decoding.h"
#include "linkvane/iodd/Iodd.h"

#include <thread>

namespace veltra::qevo {
namespace {

// Just under the full period, so that the wake-up latency does not add up over the cycles.
constexpr std::int64_t kEarlyUs = 50;
constexpr std::int64_t kSilentCycleAfterUs = 1'999'949;

// An emptied value of the same JSON kind: containers lose their elements, a string
// becomes empty, a number 0, a boolean false; null stays null.
nlohmann::json emptiedLike(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: return nlohmann::json::object();
    case nlohmann::json::value_t::array: return nlohmann::json::array();
    case nlohmann::json::value_t::string: return "";
    case nlohmann::json::value_t::boolean: return false;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return 0;
    case nlohmann::json::value_t::number_float: return 0.0;
    default: return nullptr;
    }
}

}  // namespace

CyclePacer::Step CyclePacer::next(Clock::time_point now, std::int64_t intervalMs) {
    const auto sincePublish = std::chrono::duration_cast<std::chrono::microseconds>(now - lastPublish).count();
    const auto sinceCycle = std::chrono::duration_cast<std::chrono::microseconds>(now - lastCycle).count();
    if (sincePublish >= intervalMs * 1000 - kEarlyUs) {
        lastPublish = lastCycle = now;
        return Step::Publish;
    }
    if (sinceCycle > kSilentCycleAfterUs) {
        lastCycle = now;
        return Step::Silent;
    }
    return Step::Pause;
}

CyclePacer::Clock::time_point CyclePacer::nextDue(std::int64_t intervalMs) const {
    const auto publishDue = lastPublish + std::chrono::microseconds(intervalMs * 1000 - kEarlyUs);
    const auto silentDue = lastCycle + std::chrono::microseconds(kSilentCycleAfterUs + 1);
    return std::min(publishDue, silentDue);
}

// A timed sleep rather than a poll: an idle gatherer wakes a few dozen times a
// second instead of thousands. The last millisecond before a cycle is due is
// waited out in short steps, so that a late wake-up of the long sleep on a busy
// machine does not delay the cycle.
void CyclePacer::pause(std::int64_t intervalMs) const {
    const auto now = Clock::now();
    const auto due = nextDue(intervalMs);
    if (due - now > kFinalStretch) {
        std::this_thread::sleep_until(std::min(due - kFinalStretch, now + kLongestPause));
    } else {
        std::this_thread::sleep_for(kStep);
    }
}

std::optional<std::string> standardIdentificationText(std::uint16_t index, std::uint16_t subindex,
                                                      const std::vector<std::uint8_t>& bytes) {
    // The standard variables alone describe the identification texts; the
    // object is only read, so one serves every gatherer thread.
    static const Iodd::Iodd_t standardVariables;
    const auto decoded = Iodd::decodeParameter(standardVariables, index, subindex, bytes.data(), bytes.size());
    if (const auto* text = std::get_if<std::string>(&decoded.value)) {
        return *text;
    }
    return std::nullopt;
}

void clearSnapshot(ProcessDataSnapshot& snapshot) {
    snapshot.valid = false;
    snapshot.conditionKnown = false;
    snapshot.hasData = false;
    snapshot.input.clear();
    snapshot.output.assign(32, 0);
    snapshot.values = emptiedLike(snapshot.values);
    snapshot.units = emptiedLike(snapshot.units);
}

void copyToSnapshot(const PortData& port, ProcessDataSnapshot& snapshot) {
    snapshot.timestamp = port.timestamp;
    snapshot.valid = port.valid;
    snapshot.input = port.input;
    snapshot.values = port.values;
    snapshot.units = port.units;
    snapshot.hasData = true;
}

void useRawValues(PortData& port) {
    port.ioddAvailable = false;
    port.values = nlohmann::json{{"rawData", nlohmann::json(port.input)}};
    port.units = nullptr;
}

void forgetDevice(DeviceRecord& record, PortData& port) {
    record.conditionRead = false;
    record.condition = 0;
    record.vendorName.clear();
    record.productName.clear();
    port.revisionId = 0xFF;
}

}  // namespace veltra::qevo
