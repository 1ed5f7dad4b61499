/*
 * Plays the slave end of an SPI link one frame at a time. A transfer hands out the reply built
 * after the previous one, then reads output data and messages from the incoming frame, moves the
 * ports on in time and builds the next reply, so an answer reaches the master one frame after its
 * request. Slow work such as ISDU access and port configuration runs through per-port queues: a
 * result is stored, an event code announces it in the port's status byte, and the master fetches
 * it with a further message. Test commands act on the same port state between frames.
 */
#include "sim/coprocessor/CoprocessorModel.h"

#include "common/coprocessor/MasterLinkProtocol.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace veltra::sim {
namespace {

using namespace iolproto;
using nlohmann::json;

constexpr std::uint8_t kStatusFailed = 1;
// Event report byte 1: event mode appears (0xC0) / disappears (0x80), type notification (0x10).
constexpr std::uint8_t kReportAppears = 0xC0 | 0x10;
constexpr std::uint8_t kReportDisappears = 0x80 | 0x10;
constexpr int kStartEventRepeatFrames = 50;

// The steady clock does not jump when the wall clock is set, which the due times and cycle checks
// rely on.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Codes outside the table give 0, pin 2 off, and applyPortConfig still reports such a block as
// accepted.
std::uint8_t pin2ModeFromCode(std::uint8_t code) {
    switch (code) {
    case 31:
    case 63:
    case 79: return 1;
    case 47: return 2;
    default: return 0;
    }
}

bool knownPin4Mode(std::uint8_t nibble) {
    return nibble == kPin4Off || nibble == kPin4DigitalIn || nibble == kPin4DigitalOut || nibble == kPin4IoLink;
}

}  // namespace

// An empty clock falls back to steadyMs. The start time and the plugged devices must be set before
// restart(), because restart() keeps each port's device and builds the first reply, which reads
// now().
CoprocessorModel::CoprocessorModel(std::array<std::shared_ptr<SimDevice>, 4> catalogue, Clock clock)
    : catalogue_(std::move(catalogue)), clock_(clock ? std::move(clock) : Clock(steadyMs)) {
    startMs_ = clock_();
    for (int i = 0; i < 4; ++i) ports_[i].device = catalogue_[i];
    restart();
}

std::int64_t CoprocessorModel::now() const { return clock_() - startMs_; }

// Puts the firmware back to its power-up state. What belongs to the outside world or to the test
// setup (plugged device, driven pin levels, ISDU delay and abort behaviour) is carried across;
// modes, queues, half-received data and counters in the port are dropped.
void CoprocessorModel::restart() {
    ++restarts_;
    for (auto& p : ports_) {
        auto device = p.device;
        const bool pin2Input = p.pin2Input;
        const bool pin4Input = p.pin4Input;
        const auto delay = p.isduDelayMs;
        const bool ignores = p.isduIgnoresAbort;
        p = Port{};
        p.device = device;  // what is plugged stays plugged
        p.pin2Input = pin2Input;
        p.pin4Input = pin4Input;
        p.isduDelayMs = delay;
        p.isduIgnoresAbort = ignores;
    }
    nextToggle_ = kCtrlToggle;
    started_ = false;
    startEventCountdown_ = 0;
    // BOOT0 is sampled here only, so changing the line later has no effect until the next restart.
    bootloader_ = boot0_ == 1;
    if (bootloader_) bootloaderModel_.reset();
    running_ = true;
    // The first transfer returns a reply before anything has been processed, so one must exist
    // already. It uses nextToggle_ and started_, hence its place after them.
    prepareReply();
}

void CoprocessorModel::setBoot0(int level) { boot0_ = level ? 1 : 0; }

// Only the step from 0 to 1 restarts: the levels 1, 0, 0, 1 give one restart, and setting 1 again
// gives none. At level 0 the port state stays readable through control() until the restart clears
// it.
void CoprocessorModel::setReset(int level) {
    const int previous = reset_;
    reset_ = level ? 1 : 0;
    if (reset_ == 0) running_ = false;
    else if (previous == 0) restart();
}

Bytes CoprocessorModel::transfer(const Bytes& mosi) {
    ++frames_;
    // A halted chip keeps its state and ignores the frame; after "resume" it goes on with the
    // reply it had prepared.
    if (!running_ || halted_) {
        // Held in reset the chip leaves the bus floating high.
        return Bytes(mosi.size(), 0xFF);
    }
    if (bootloader_) return bootloaderModel_.transfer(mosi);
    Bytes miso(mosi.size(), 0);
    // The reply is copied out before processFrame overwrites it. A transfer shorter than the reply
    // gets its beginning, a longer one gets zeros at the end.
    std::copy_n(reply_.begin(), std::min(reply_.size(), miso.size()), miso.begin());
    processFrame(mosi);
    return miso;
}

void CoprocessorModel::processFrame(const Bytes& mosi) {
    const std::int64_t t = now();
    Bytes answers;
    if (mosi.size() >= kOutFixed) {
        // The reply to this frame carries the inverse of the toggle bit just received: set in
        // gives clear out, and the other way round. A frame shorter than the fixed part leaves the
        // toggle as it was.
        nextToggle_ = static_cast<std::uint8_t>((mosi[0] & kCtrlToggle) ^ kCtrlToggle);
        for (int i = 0; i < kPorts; ++i) {
            Port& p = ports_[i];
            // Two ports share one control byte: ports 0 and 1 use mosi[1], ports 2 and 3 use
            // mosi[2], with separate bit masks for the even and the odd port of the pair.
            const std::uint8_t pair = mosi[1 + i / 2];
            const bool even = (i & 1) == 0;
            p.pin2Output = pair & (even ? kOutEvenPin2 : kOutOddPin2);
            // Without the new-data bit the slot is ignored and the previous output stays in force;
            // the pin 2 level above is taken from each full frame regardless.
            if (pair & (even ? kOutEvenNewData : kOutOddNewData)) {
                const std::uint8_t* slot = &mosi[kOutSlotOffset + kSlotSize * i];
                p.outputValid = pair & (even ? kOutEvenValid : kOutOddValid);
                // At least one byte is kept even when the reported output length is 0.
                // updateConnection limits reportedOut to kSlotSize, so the read stays within the
                // port's slot.
                p.output.assign(slot, slot + std::max<int>(p.reportedOut, 1));
                p.pin4Output = slot[0] != 0;
                if (p.device && p.announced) p.device->setProcessDataOut(Bytes(slot, slot + p.reportedOut));
            }
        }
        if ((mosi[0] & kCtrlHasMessages) && mosi.size() > kOutFixed) {
            // The last byte counts the message area from offset 131.
            const std::size_t end = std::min<std::size_t>(kOutFixed + mosi.back(), mosi.size() - 1);
            // The area ends at the counted length, but before the count byte itself. With a count
            // of 10 the messages occupy kOutFixed to kOutFixed + 9; an excessive count is cut to
            // the frame.
            std::size_t pos = kOutFixed;
            while (pos + kHeaderSize <= end && mosi[pos] != kPadding) {
                const std::uint8_t code = mosi[pos];
                const std::uint8_t port = mosi[pos + 1] & 3;
                const std::uint8_t length = mosi[pos + 2];
                const std::uint8_t answer = mosi[pos + 3];
                // The length includes the header. A smaller value would make the payload length
                // wrap around, and 0 would keep the loop on the same message; one running past the
                // end is dropped with all that follows it.
                if (length < kHeaderSize || pos + length > end) break;
                handleMessage(code, port, &mosi[pos + kHeaderSize], length - kHeaderSize, answer, answers);
                pos += length;
            }
        }
    }
    // The order matters: advance() lets a configuration from this frame show up in the reply, and
    // prepareReply() clears the whole buffer, so the answers can only be copied in after it.
    advance(t);
    prepareReply();
    std::copy_n(answers.begin(), std::min(answers.size(), kBudget), reply_.begin() + kInFixed);
}

void CoprocessorModel::handleMessage(std::uint8_t code, std::uint8_t port, const std::uint8_t* payload,
                                     std::size_t payloadLength, std::uint8_t answerLength, Bytes& answers) {
    Port& p = ports_[port];
    // Segment data takes no room in the answer area, whatever answer length its header names.
    if (code == kSegSend) {
        receiveSegmentData(p, port, payload, payloadLength);
        return;
    }
    Bytes answer;
    if (code == kSegReceive) {
        // Continues where the last segment stopped and fills up with zeros once the data runs out.
        // With 20 bytes stored and 16 requested each time, the second answer holds 4 data bytes
        // and 12 zeros.
        for (std::size_t i = 0; i < answerLength; ++i) {
            answer.push_back(p.outboundPos < p.outbound.size() ? p.outbound[p.outboundPos++] : 0);
        }
    } else {
        answer = answerFor(code, p, payload, payloadLength);
        if (code == code::kIsduWrite || code == code::kPortConfig || code == code::kBlockDownload ||
            code == code::kExt129 || code == code::kExt134) {
            // A request announcing no data has nothing to wait for, so it completes here and not
            // in receiveSegmentData.
            if (p.inbound && p.inbound->expected == 0) completeInbound(p, port);
        }
    }
    // Answers carry no header and lie back to back in request order. Each must fill exactly the
    // length the master asked for, or the ones behind it would shift.
    answer.resize(answerLength, 0);
    answers.insert(answers.end(), answer.begin(), answer.end());
}

// Produces the raw answer to one message; handleMessage then pads or cuts it. Requests with
// further data only open p.inbound here, replacing an unfinished one, and their effect comes in
// completeInbound.
Bytes CoprocessorModel::answerFor(std::uint8_t c, Port& p, const std::uint8_t* b, std::size_t n) {
    // Bytes missing from a short payload read as 0, so no case needs its own length check.
    auto arg = [&](std::size_t i) -> std::uint8_t { return i < n ? b[i] : 0; };
    switch (c) {
    case code::kStart:
        started_ = true;
        return {static_cast<std::uint8_t>(kPorts)};
    case code::kPdLengths: return {p.reportedIn, p.reportedOut};
    case code::kCommand2: return {0};
    case code::kIdentity: {
        // The mode byte is given even without a device; the identity bytes stay 0 until the device
        // has been announced.
        Bytes id{p.mode, 0, 0, 0, 0, 0, 0, 0, 0};
        if (p.announced && p.device) {
            const auto& s = p.device->spec();
            id[1] = s.revisionId;
            id[2] = encodeCycleTime(s.minCycleTimeMs);
            s.putIds(&id[4]);
        }
        return id;
    }
    case code::kCommand5: return Bytes(8, 0);
    case code::kDeviceEvent:
    case code::kPortEvent: {
        if (p.reports.empty()) return {0, 0, 0, 0, 64};  // nothing to report: an index the master ignores
        auto r = p.reports.front();
        p.reports.pop_front();
        return Bytes(r.begin(), r.end());
    }
    case code::kCommand8: p.events.push_back(event::kPortIdle); return {};
    case code::kIsduRead:
        ++p.isduRequests;
        // The index arrives high byte first: 0x01, 0x02 means 0x0102, or 258. The abort setting is
        // copied into the job, so changing it later does not affect jobs already queued.
        queueIsdu(p, PendingIsdu{IsduKind::Read, static_cast<std::uint16_t>(arg(0) << 8 | arg(1)), arg(2), {}, 0,
                                 p.isduIgnoresAbort});
        return {};
    case code::kIsduReadResult: {
        // Asking before an outcome is ready gives a failed status and leaves the queue alone.
        if (p.readOutcomes.empty()) return {kStatusFailed, isdu::kErrorCode, isdu::kServiceUnavailable};
        IsduOutcome o = std::move(p.readOutcomes.front());
        p.readOutcomes.pop_front();
        // The status goes out now and the data follows through kSegReceive. Fetching the next
        // outcome replaces this buffer, so the segments have to be read before that.
        p.outbound = std::move(o.data);
        p.outboundPos = 0;
        return Bytes(o.status.begin(), o.status.end());
    }
    case code::kIsduWrite:
        ++p.isduRequests;
        p.inbound = Inbound{c, arg(3), {}, static_cast<std::uint16_t>(arg(0) << 8 | arg(1)), arg(2)};
        return {};
    case code::kIsduWriteResult: {
        if (p.writeOutcomes.empty()) return {kStatusFailed, isdu::kErrorCode, isdu::kServiceUnavailable};
        const IsduOutcome o = p.writeOutcomes.front();
        p.writeOutcomes.pop_front();
        return Bytes(o.status.begin(), o.status.end());
    }
    case code::kAbort:
        // Drops waiting jobs without an outcome or event; outcomes already finished remain to be
        // fetched.
        std::erase_if(p.isduJobs, [](const PendingIsdu& j) { return !j.ignoresAbort; });
        if (!p.isduIgnoresAbort) p.inbound.reset();
        return {};
    case code::kBlockUpload: return {0, 0, 0};  // no data-storage content to upload
    case code::kBlockDownload:
        p.inbound = Inbound{c, static_cast<std::size_t>(arg(0) << 8 | arg(1)), {}, 0, 0};
        return {0};
    case code::kDsCommand: return {0};
    case code::kChannelQuery: {
        const bool pin2 = arg(0) != 0;
        // Pin 4 reports the level the master drives when it is a digital output, and otherwise the
        // level set from outside.
        return {static_cast<std::uint8_t>(pin2 ? pin2Level(p) : (p.mode & 0x0F) == kPin4DigitalOut ? p.pin4Output : p.pin4Input),
                static_cast<std::uint8_t>(pin2 ? 1 : 0)};
    }
    case code::kPortConfig: p.inbound = Inbound{c, arg(0), {}, 0, 0}; return {};
    case code::kPortConfigResult: {
        if (p.configResults.empty()) return {kStatusFailed};
        const std::uint8_t r = p.configResults.front();
        p.configResults.pop_front();
        return {r};
    }
    case code::kExt129: p.inbound = Inbound{c, arg(0), {}, 0, 0}; return {0};
    case code::kFirmwareRevision:
        return {static_cast<std::uint8_t>(kFirmwareRevision >> 24), static_cast<std::uint8_t>(kFirmwareRevision >> 16),
                static_cast<std::uint8_t>(kFirmwareRevision >> 8), static_cast<std::uint8_t>(kFirmwareRevision)};
    case code::kExt132:
    case code::kExt135: return {0, 0};
    case code::kExt133: {
        // Uptime goes out low byte first, unlike the firmware revision above: 1000 ms is 0x3E8 and
        // is sent as E8 03 00 00. It keeps the low 32 bits and wraps.
        const auto up = static_cast<std::uint32_t>(now());
        return {static_cast<std::uint8_t>(up), static_cast<std::uint8_t>(up >> 8), static_cast<std::uint8_t>(up >> 16),
                static_cast<std::uint8_t>(up >> 24)};
    }
    case code::kExt134: p.inbound = Inbound{c, 20, {}, 0, 0}; return {0};
    default: return {};  // 18, 20, 128, 130, 136 and unknown codes: acknowledged with zeros
    }
}

void CoprocessorModel::receiveSegmentData(Port& p, int port, const std::uint8_t* data, std::size_t length) {
    if (!p.inbound) return;  // data nobody asked for (an aborted request's rest)
    p.inbound->data.insert(p.inbound->data.end(), data, data + length);
    if (p.inbound->data.size() >= p.inbound->expected) completeInbound(p, port);
}

// The request is moved out and cleared first, which frees the port for the next one. Segments may
// bring padding, so the data is cut to the announced length: 10 expected and 16 received leaves
// the first 10.
void CoprocessorModel::completeInbound(Port& p, int) {
    Inbound in = std::move(*p.inbound);
    p.inbound.reset();
    in.data.resize(in.expected);
    switch (in.code) {
    case code::kIsduWrite:
        queueIsdu(p, PendingIsdu{IsduKind::Write, in.index, in.subindex, std::move(in.data), 0, p.isduIgnoresAbort});
        break;
    case code::kPortConfig: applyPortConfig(p, in.data); break;
    case code::kBlockDownload: p.events.push_back(event::kPortIdle); break;
    default: break;
    }
}

// The block size decides its kind: one of kPin2BlockSize sets pin 2 alone, while another sets both
// pins from one byte, with pin 4 in the low nibble and pin 2 (0 to 2) in the high one. A rejected
// block changes no mode but still queues a result and the event, so the master is not left
// waiting.
void CoprocessorModel::applyPortConfig(Port& p, const Bytes& block) {
    std::uint8_t result = 0;
    if (block.size() == kPin2BlockSize) {
        p.pin2Mode = pin2ModeFromCode(block[1]);
    } else if (block.size() >= 2 && knownPin4Mode(block[1] & 0x0F) && (block[1] >> 4) <= 2) {
        p.mode = block[1];
        p.pin2Mode = block[1] >> 4;
    } else {
        result = kStatusFailed;
    }
    p.configResults.push_back(result);
    p.events.push_back(event::kPortConfigDone);
    updateConnection(p);
}

// Brings what the master has been told in line with the mode and the plugged device. Events are
// raised on differences only, so it can be called on each frame and after each change.
void CoprocessorModel::updateConnection(Port& p) {
    const std::uint8_t pin4 = p.mode & 0x0F;
    const bool present = pin4 == kPin4IoLink && p.device;
    std::uint8_t in = 0, out = 0;
    if (present) {
        in = static_cast<std::uint8_t>(std::min<int>(p.device->processDataInByteLength(), kSlotSize));
        out = static_cast<std::uint8_t>(std::min<int>(p.device->processDataOutByteLength(), kSlotSize));
    } else if (pin4 == kPin4DigitalIn) {
        in = 1;
    } else if (pin4 == kPin4DigitalOut) {
        in = 1;
        out = 1;
    }
    // The new lengths are stored before the event is sent, so a kPdLengths query that follows it
    // reads the current values.
    if (in != p.reportedIn || out != p.reportedOut) {
        p.reportedIn = in;
        p.reportedOut = out;
        p.events.push_back(event::kPdLengthsChanged);
    }
    if (present && !p.announced) {
        p.announced = true;
        // A time far in the past makes the first input due at once, without waiting a cycle.
        p.lastInputUpdate = -1000000;
        p.reports.push_back({0, kReportAppears, static_cast<std::uint8_t>(kDeviceAppeared >> 8),
                             static_cast<std::uint8_t>(kDeviceAppeared), 0});
        p.events.push_back(event::kDeviceEvent);
    }
    if (!present && p.announced) {
        p.announced = false;
        // Jobs waiting for the lost device end here with no outcome and no event.
        p.isduJobs.clear();
        p.reports.push_back({0, kReportDisappears, static_cast<std::uint8_t>(kDeviceGone >> 8),
                             static_cast<std::uint8_t>(kDeviceGone), 0});
        p.events.push_back(event::kDeviceEvent);
    }
}

// Gives the job its due time behind the one before it. With a delay of 4 ms, two jobs queued at
// 100 are due at 104 and 108; on an idle port the delay counts from now.
void CoprocessorModel::queueIsdu(Port& p, PendingIsdu job) {
    const std::int64_t t = now();
    const std::int64_t start = p.isduJobs.empty() ? t : std::max(t, p.isduJobs.back().due);
    job.due = start + p.isduDelayMs;
    p.isduJobs.push_back(std::move(job));
}

// Completes at most one job per call, and the device is accessed now, not when the request
// arrived. A job queued with no device connected ends as service unavailable.
void CoprocessorModel::finishIsdu(Port& p, std::int64_t t) {
    if (p.isduJobs.empty() || t < p.isduJobs.front().due) return;
    PendingIsdu job = std::move(p.isduJobs.front());
    p.isduJobs.pop_front();
    IsduResult r;
    if (!p.announced || !p.device) r = IsduResult::error(isdu::kServiceUnavailable);
    else if (job.kind == IsduKind::Read) r = p.device->readParameter(job.index, job.subindex);
    else r = p.device->writeParameter(job.index, job.subindex, job.data);
    if (r.silent) return;  // the device never answers: the master's time-out decides
    IsduOutcome o;
    // The second status byte has two meanings: the error code after a failure, and the data length
    // after a successful read. A successful write leaves it 0.
    o.status = r.ok ? std::array<std::uint8_t, 3>{0, 0, 0}
                    : std::array<std::uint8_t, 3>{kStatusFailed, r.errorCode, r.additionalCode};
    if (job.kind == IsduKind::Read) {
        if (r.ok) {
            o.data = r.data;
            o.data.resize(std::min(o.data.size(), kIsduMaxData));
            o.status[1] = static_cast<std::uint8_t>(o.data.size());
        }
        p.readOutcomes.push_back(std::move(o));
        p.events.push_back(event::kIsduReadDone);
    } else {
        p.writeOutcomes.push_back(std::move(o));
        p.events.push_back(event::kIsduWriteDone);
        updateConnection(p);  // a condition write may change the input length
    }
}

// Before the start request ports neither connect nor work on ISDUs here. The countdown begins at
// 0, so the first processed frame after a restart already raises the start event; the check on the
// last queued event avoids a double entry.
void CoprocessorModel::advance(std::int64_t t) {
    if (!started_) {
        // Repeat the start event until the master answers it: a frame whose toggle the
        // master did not expect is discarded with its events.
        if (startEventCountdown_-- <= 0) {
            if (ports_[0].events.empty() || ports_[0].events.back() != event::kStartup) ports_[0].events.push_back(event::kStartup);
            startEventCountdown_ = kStartEventRepeatFrames;
        }
        return;
    }
    for (auto& p : ports_) {
        // Runs before finishIsdu, so a job never reaches a device that has just gone.
        updateConnection(p);
        finishIsdu(p, t);
    }
}

std::uint8_t CoprocessorModel::pin2Level(const Port& p) const {
    switch (p.pin2Mode) {
    case 1: return p.pin2Input ? 1 : 0;
    case 2: return p.pin2Output ? 1 : 0;
    default: return 0;
    }
}

// Builds the whole next frame from zeros. It also consumes state: an event and the input cycle
// count as delivered once they are in the reply, whether or not the master accepts that frame.
void CoprocessorModel::prepareReply() {
    reply_.assign(kMaxFrame, 0);
    const std::int64_t t = now();
    for (int i = 0; i < kPorts; ++i) {
        Port& p = ports_[i];
        std::uint8_t status = nextToggle_;
        if (pin2Level(p)) status |= kInPin2Level;
        std::uint8_t* slot = &reply_[kInSlotOffset + kSlotSize * i];
        const std::uint8_t pin4 = p.mode & 0x0F;
        if (started_ && pin4 == kPin4IoLink && p.announced && p.device) {
            const int cycle = std::max(p.device->spec().minCycleTimeMs, 1);
            // Input is sampled once per device cycle. With a cycle of 10 ms and the last sample at
            // 100, a reply built at 105 has a zero slot and no new-data bit, and one at 110 has
            // fresh data.
            if (t - p.lastInputUpdate >= cycle) {
                const Bytes input = p.device->processDataIn(t);
                std::copy_n(input.begin(), std::min<std::size_t>(input.size(), kSlotSize), slot);
                p.lastInputUpdate = t;
                status |= kInNewData;
            }
        } else if (started_ && (pin4 == kPin4DigitalIn || pin4 == kPin4DigitalOut)) {
            slot[0] = pin4 == kPin4DigitalIn ? p.pin4Input : p.pin4Output;
            status |= kInNewData;
        }
        if (!p.events.empty()) {
            // Each port's status byte has room for one event, so three queued events take three
            // frames. The mask keeps the code out of the flag bits.
            status |= p.events.front() & kInEventMask;
            p.events.pop_front();
        }
        reply_[i] = status;
    }
}

json CoprocessorModel::portStatus(int i) const {
    const Port& p = ports_[i];
    json s;
    s["port"] = i + 1;
    s["mode"] = p.mode;
    s["pin2Mode"] = p.pin2Mode;
    s["plugged"] = p.device != nullptr;
    s["device"] = p.device ? json(p.device->spec().name) : json(nullptr);
    s["connected"] = p.announced;
    s["pin2Level"] = pin2Level(p);
    s["pin2Output"] = p.pin2Output;
    s["pin4Output"] = p.pin4Output;
    // Shows what the device holds if one is plugged, otherwise the last slot content; outputSlot
    // always shows the latter, so the two can differ.
    s["processDataOut"] = hex(p.device ? p.device->processDataOut() : p.output);
    s["outputSlot"] = hex(p.output);
    s["outputValid"] = p.outputValid;
    s["isduRequests"] = p.isduRequests;
    return s;
}

// A command that is not an object, or a field of the wrong type, makes the JSON library throw;
// SimServer turns that into an error answer.
json CoprocessorModel::control(const json& command) {
    const std::string cmd = command.value("cmd", "");
    if (cmd == "status") {
        json s;
        s["running"] = running_ && !bootloader_;
        s["bootloader"] = bootloader_;
        s["started"] = started_;
        s["boot0"] = boot0_;
        s["reset"] = reset_;
        s["frames"] = frames_;
        s["restarts"] = restarts_;
        s["firmwareRevision"] = kFirmwareRevision;
        s["flash"] = bootloaderModel_.status();
        s["ports"] = json::array();
        for (int i = 0; i < kPorts; ++i) s["ports"].push_back(portStatus(i));
        return s;
    }
    if (cmd == "bootloader") return bootloaderModel_.control(command);
    if (cmd == "halt" || cmd == "resume") {
        halted_ = cmd == "halt";
        return {{"ok", true}};
    }
    static const std::set<std::string> kPortCommands{"unplug", "plug", "isdu", "isduDelay", "setPin", "writes", "parameter"};
    // Checked before the port, so a misspelt command is reported as unknown even when the port is
    // missing too.
    if (!kPortCommands.count(cmd)) return {{"error", "unknown command \"" + cmd + "\""}};
    const int port = command.value("port", 0);
    if (port < 1 || port > kPorts) return {{"error", "port must be 1..4"}};
    Port& p = ports_[port - 1];
    if (cmd == "unplug") {
        p.device.reset();
        // Called at once and not left to the next frame, so an unplug and a plug between two
        // transfers still give the master both reports.
        updateConnection(p);
        return portStatus(port - 1);
    }
    if (cmd == "plug") {
        if (!catalogue_[port - 1]) return {{"error", "no device for this port in the device set"}};
        p.device = catalogue_[port - 1];
        updateConnection(p);
        return portStatus(port - 1);
    }
    if (cmd == "isdu") {
        const std::string behaviour = command.value("behaviour", "normal");
        IsduBehaviour b = IsduBehaviour::Normal;
        if (behaviour == "fail") b = IsduBehaviour::Fail;
        else if (behaviour == "silent") b = IsduBehaviour::Silent;
        else if (behaviour != "normal") return {{"error", "behaviour must be normal, fail or silent"}};
        // Taken from the catalogue and not from the port, so behaviour can be set, and writes and
        // parameters read, while the device is unplugged.
        auto device = catalogue_[port - 1];
        if (!device) return {{"error", "no device for this port"}};
        if (command.contains("index")) device->setIsduBehaviour(command["index"].get<std::uint16_t>(), b);
        else device->setIsduBehaviour(b);
        return {{"ok", true}};
    }
    if (cmd == "isduDelay") {
        // Applies to jobs queued from now on; negative delays become 0. Leaving out ignoreAbort
        // switches it off again.
        p.isduDelayMs = std::max<std::int64_t>(0, command.value("ms", 4));
        p.isduIgnoresAbort = command.value("ignoreAbort", false);
        return {{"ok", true}};
    }
    if (cmd == "setPin") {
        const int pin = command.value("pin", 0);
        const bool level = command.value("level", 0) != 0;
        if (pin == 2) p.pin2Input = level;
        else if (pin == 4) p.pin4Input = level;
        else return {{"error", "pin must be 2 or 4"}};
        return portStatus(port - 1);
    }
    if (cmd == "writes") {
        json list = json::array();
        if (auto device = catalogue_[port - 1]) {
            for (const auto& w : device->recordedWrites()) {
                list.push_back({{"index", w.index}, {"subindex", w.subindex}, {"data", hex(w.data)}, {"accepted", w.accepted}});
            }
        }
        return {{"writes", list}};
    }
    if (cmd == "parameter") {
        auto device = catalogue_[port - 1];
        if (!device) return {{"error", "no device for this port"}};
        // Reads the device directly, past the ISDU queue, its delay and its events.
        const auto r = device->readParameter(command.value("index", 0), command.value("subindex", 0));
        return {{"ok", r.ok}, {"data", hex(r.data)}};
    }
    return {{"error", "unknown command \"" + cmd + "\""}};
}

}  // namespace veltra::sim
