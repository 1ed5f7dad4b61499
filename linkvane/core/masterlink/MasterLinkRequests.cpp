// Request builders, answer dispatch and event dispatch of MasterLink.

#include "linkvane/core/masterlink/MasterLinkState.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

using namespace iolproto;
using namespace iolstate;

namespace {

// Chooses the allocator and so the port state a request needs. Ready takes a buffer unless the
// port is kNotReady, Exclusive also needs an idle port with no queued segment and marks it busy,
// and Any skips the port check.
enum class Take { Ready, Exclusive, Any };

// Returns null when the pool is empty or the port's state forbids the request; callers can't tell
// the two apart.
IolMessage* take(Take kind, std::uint8_t port) {
    switch (kind) {
    case Take::Ready: return iol_alloc_msg(port);
    case Take::Exclusive: return iol_alloc_msg_exclusive(port);
    case Take::Any: return iol_alloc_msg_any(port);
    }
    return nullptr;
}

// Fills and queues a message of `code` on `port`; the answer length follows the code.
void fill(IolMessage* m, std::uint8_t code, std::uint8_t port, std::initializer_list<std::uint8_t> payload) {
    m->code = code;
    m->port = port;
    m->answerLength = answerLength(code);
    // The length of the list isn't checked against the payload size here. The longest lists passed
    // in this code, for the start request and code 129, are five bytes.
    std::copy(payload.begin(), payload.end(), m->payload);
    iol_queue_msg(static_cast<std::uint8_t>(payload.size()), m);
}

// Allocation and queueing share one critical section, and the allocators open their own inside it,
// so Critical has to nest. IOL_NO_BUFFER also covers a port that is not ready or, for Exclusive,
// not idle.
std::uint8_t request(Take kind, std::uint8_t code, std::uint8_t port, std::initializer_list<std::uint8_t> payload = {}) {
    Critical c;
    IolMessage* m = take(kind, port);
    if (!m) return IOL_NO_BUFFER;
    fill(m, code, port, payload);
    return IOL_OK;
}

// Reports a bad port as IOL_BAD_ARGUMENT; without this check the Ready and Exclusive allocators
// would refuse it as IOL_NO_BUFFER.
std::uint8_t checkedRequest(Take kind, std::uint8_t code, std::uint8_t port, std::initializer_list<std::uint8_t> payload = {}) {
    if (port >= kPorts) return IOL_BAD_ARGUMENT;
    return request(kind, code, port, payload);
}

// Used in pairs to put 16-bit values on the wire high byte first: 0x1234 becomes 0x12, 0x34.
std::uint8_t hi(std::uint32_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t lo(std::uint32_t v) { return static_cast<std::uint8_t>(v); }

// The lengths the co-processor will report for a digital pin-4 mode, set ahead of its answer.
void presetLengths(std::uint8_t port) {
    // Byte 1 of the stored pin-4 block holds the mode in its low nibble. The port indexes the
    // array directly, so it must be below kPorts.
    switch (st.pin4Block[port][1] & 0x0F) {
    case kPin4DigitalIn: iol_set_pd_lengths(port, 1, 0); break;
    case kPin4DigitalOut: iol_set_pd_lengths(port, 1, 1); break;
    default: break;
    }
}

// ---- segment completions ----------------------------------------------------

void isduReadComplete(IolSegment* s) {
    // The port goes idle before the hook runs, so the hook is not refused for a busy port if it
    // starts the next exclusive request. The other completions keep the same order.
    iol_set_port_idle(s->port);
    // Byte 0 of the record is the length that answerIsduRead stored, and the data starts at byte
    // 1.
    if (hooks.onIsduReadDone) hooks.onIsduReadDone(s->port, st.isduRead[s->port][0], &st.isduRead[s->port][1]);
}

// Reports the size that answerBlockUpload clamped and stored, which may be smaller than the size
// requested.
void blockUploadComplete(IolSegment* s) {
    iol_set_port_idle(s->port);
    if (hooks.onBlockUploadDone) hooks.onBlockUploadDone(s->port, st.block[s->port].announced);
}

void ext129Complete(IolSegment* s) {
    // Clearing the record drops its pending flag, without which iol_send_ext129 would keep
    // returning IOL_BUSY for this port.
    st.ext129[s->port] = Ext129Record{};
    iol_set_port_idle(s->port);
    if (hooks.onExt129Done) hooks.onExt129Done(s->port);
}

// area132 is one buffer shared by the ports, so the hook has to use or copy the bytes before
// another port's code-132 data arrives. area135 works the same way.
void ext132Complete(IolSegment* s) {
    iol_set_port_idle(s->port);
    if (hooks.onExt132Answer) hooks.onExt132Answer(s->port, st.area132);
}

void ext135Complete(IolSegment* s) {
    iol_set_port_idle(s->port);
    if (hooks.onExt135Answer) hooks.onExt135Answer(s->port, st.area135);
}

void ext134Complete(IolSegment* s) {
    iol_set_port_idle(s->port);
    if (hooks.onExt134Done) hooks.onExt134Done(s->port);
}

// ---- answers ------------------------------------------------------------------

void answerStart(const IolMessage* m) {
    // The first answer byte is the number of consecutive ports that become usable, counted from
    // the message's port. Port 2 with a count of 4 frees ports 2 and 3, as the loop stops at
    // kPorts; a count of 0 or above 4 frees none.
    const int n = m->payload[0];
    if (n < 1 || n > kPorts) return;
    for (int p = m->port; p < m->port + n && p < kPorts; ++p) iol_set_port_idle(static_cast<std::uint8_t>(p));
}

// Serves both event report codes and leaves the port state alone, since reports are fetched with
// Take::Ready and may arrive while another transaction holds the port.
void answerDeviceEvent(const IolMessage* m) {
    const std::uint8_t* b = m->payload;
    std::uint8_t index = 0;
    // The value 127 stands for a port pair and maps to the top of the index range: ports 0 and 1
    // give 255, ports 2 and 3 give 254.
    if (b[4] == 127) index = static_cast<std::uint8_t>(255 - m->port / 2);
    else if (b[4] <= 63) index = static_cast<std::uint8_t>(m->port + 4 * b[4]);
    else return;
    if (hooks.onDeviceEvent) {
        // The fields of b[1] and b[0] are masked but not shifted, so the hook gets them in their
        // original bit positions. The event code is sent high byte first.
        hooks.onDeviceEvent(index, b[1] & 0x07, b[1] & 0xC0, b[1] & 0x30, 0, b[0] & 0x08,
                            static_cast<std::uint16_t>(b[2] << 8 | b[3]));
    }
}

// Second step of an ISDU read: the answer carries a status and a length, and the data follows as a
// segment. A failure or an empty result ends the transaction here; otherwise the port stays busy
// until isduReadComplete.
void answerIsduRead(const IolMessage* m) {
    const std::uint8_t* b = m->payload;
    const std::uint8_t port = m->port;
    if (b[0] != 0) {
        iol_set_port_idle(port);
        if (hooks.onIsduReadFailed) hooks.onIsduReadFailed(port, b[1], b[2]);
        return;
    }
    if (b[1] == 0) {
        iol_set_port_idle(port);
        if (hooks.onIsduReadDone) hooks.onIsduReadDone(port, 0, nullptr);
        return;
    }
    // Caps the reported length at 232 bytes so that the segment can't ask for more than the
    // maximum ISDU size.
    const auto n = static_cast<std::uint8_t>(std::min<std::size_t>(b[1], kIsduMaxData));
    st.isduRead[port][0] = n;
    iol_queue_receive_segment(port, n, &st.isduRead[port][1], isduReadComplete);
}

// The data went out right behind the write request, so this answer ends the transaction and frees
// the port whether the write worked or not.
void answerIsduWrite(const IolMessage* m) {
    const std::uint8_t* b = m->payload;
    iol_set_port_idle(m->port);
    if (b[0] == 0) {
        if (hooks.onIsduWriteDone) hooks.onIsduWriteDone(m->port);
    } else if (hooks.onIsduWriteFailed) {
        hooks.onIsduWriteFailed(m->port, b[1], b[2]);
    }
}

void answerBlockUpload(const IolMessage* m) {
    const std::uint8_t* b = m->payload;
    BlockRecord& r = st.block[m->port];
    if (b[0] != 0) {
        iol_set_port_idle(m->port);
        if (hooks.onBlockUploadFailed) hooks.onBlockUploadFailed(m->port, b[0]);
        return;
    }
    // The smaller size wins, so the later segment can't overrun the caller's buffer. With 100
    // bytes requested and an answer of 0x01, 0x2C (300), announced becomes 100.
    r.announced = std::min<std::uint16_t>(static_cast<std::uint16_t>(b[1] << 8 | b[2]), r.requested);
    // An empty block is finished at once. For any other size the port stays busy and the transfer
    // waits for the kBlockReady event, which starts the receive segment.
    if (r.announced == 0) {
        iol_set_port_idle(m->port);
        if (hooks.onBlockUploadDone) hooks.onBlockUploadDone(m->port, 0);
    }
}

void answerBlockDownload(const IolMessage* m) {
    if (m->payload[0] != 0) {
        iol_set_port_idle(m->port);
        if (hooks.onBlockDownloadFailed) hooks.onBlockDownloadFailed(m->port, m->payload[0]);
        return;
    }
    const BlockRecord& r = st.block[m->port];
    // The block is sent after the co-processor has accepted its size. With no completion given,
    // the port is not freed from here when the bytes are out; the kPortIdle event does that.
    iol_queue_send_segment(m->port, r.requested, r.buffer, nullptr);
}

// The answer names the port but not which of its two channels was configured, so the channel is
// worked out from the pending marks: bit 3 means pending, the low three bits give the order.
void answerPortConfig(const IolMessage* m) {
    const std::uint8_t port = m->port & 3;
    std::uint8_t& c = st.channelPending[port];
    std::uint8_t& d = st.channelPending[port + 4];
    const bool cPending = c & 8;
    const bool dPending = d & 8;
    std::uint8_t channel = 0;
    // If channel 1 was marked first (8) and channel 5 second (9), 8 <= 9 assigns this answer to
    // channel 1 and clears its mark. The next answer then finds channel 5 alone.
    if ((cPending && !dPending) || (cPending && dPending && c <= d)) {
        channel = port;
        c = 0;
    } else {
        channel = static_cast<std::uint8_t>(port + 4);
        d = 0;
    }
    iol_set_port_idle(port);
    if (hooks.onPortConfigResult) hooks.onPortConfigResult(channel, m->payload[0]);
}

// On acceptance the bytes are sent straight from the caller's buffer, which must stay valid until
// ext129Complete. On refusal the record is cleared so that the port can take a new request.
void answerExt129(const IolMessage* m) {
    Ext129Record& r = st.ext129[m->port];
    if (m->payload[0] != 0) {
        iol_set_port_idle(m->port);
        r = Ext129Record{};
        if (hooks.onExt129Failed) hooks.onExt129Failed(m->port);
        return;
    }
    iol_queue_send_segment(m->port, r.count, r.buffer, ext129Complete);
}

// Shared by codes 132 and 135. The hook passed in is called here for an empty answer, with a null
// pointer; otherwise `done` calls it once the area is filled.
void answerAreaRequest(const IolMessage* m, std::uint8_t* area, std::size_t limit, IolSegmentDone done,
                       void (*hook)(std::uint8_t, const std::uint8_t*)) {
    const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(m->payload[1], limit));
    if (n == 0) {
        iol_set_port_idle(m->port);
        if (hook) hook(m->port, nullptr);
        return;
    }
    iol_queue_receive_segment(m->port, n, area, done);
}

void answerExt134(const IolMessage* m) {
    // A refusal frees the port without calling a hook, so the client gets no notice of it from
    // here.
    if (m->payload[0] != 0) {
        iol_set_port_idle(m->port);
        return;
    }
    // The length is fixed, so the buffer given to iol_send_ext134 must hold at least 20 bytes and
    // stay valid until the segment is done.
    iol_queue_send_segment(m->port, 20, st.buffer134[m->port], ext134Complete);
}

// First byte highest: 01 02 03 04 gives 0x01020304. The code-133 answer uses the reverse order and
// is assembled separately.
std::uint32_t bigEndian32(const std::uint8_t* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

// ---- buffers and segments -------------------------------------------------------

IolMessage* iol_alloc_msg(std::uint8_t port) {
    Critical c;
    // A busy port is accepted, because result fetches and event reports must get through while a
    // transaction holds the port.
    if (port >= kPorts || st.portState[port] == kNotReady) return nullptr;
    return static_cast<IolMessage*>(iol_queue_pop(&st.freeQueue));
}

IolMessage* iol_alloc_msg_exclusive(std::uint8_t port) {
    Critical c;
    // A descriptor still on its way (after an abort) must finish before the next
    // request on the port may queue it again.
    if (port >= kPorts || st.portState[port] != kIdle || st.segmentQueued[port]) return nullptr;
    auto* m = static_cast<IolMessage*>(iol_queue_pop(&st.freeQueue));
    // The port turns busy once a buffer is in hand; doing it earlier would leave the port blocked
    // with no request under way if the pool were empty.
    if (m) st.portState[port] = kBusy;
    return m;
}

// Ignores the port state so that the start request can be sent to a port that is still kNotReady;
// its answer is what makes the port idle.
IolMessage* iol_alloc_msg_any(std::uint8_t) {
    Critical c;
    return static_cast<IolMessage*>(iol_queue_pop(&st.freeQueue));
}

void iol_set_port_idle(std::uint8_t port) {
    Critical c;
    if (port < kPorts) st.portState[port] = kIdle;
}

namespace {
bool queueSegment(std::uint8_t code, std::uint8_t port, std::uint16_t count, std::uint8_t* buffer, IolSegmentDone done) {
    Critical c;
    // A segment belongs to a running exclusive transaction. If an abort has set the port idle, a
    // late answer can't start a transfer, and the port's single descriptor is not rewritten while
    // still queued.
    if (port >= kPorts || st.portState[port] != kBusy || st.segmentQueued[port]) return false;
    IolSegment& s = st.segments[port];
    s.code = code;
    s.port = port;
    s.onComplete = done;
    // Just the pointer is stored, so the buffer must outlive the transfer.
    s.data = buffer;
    s.remaining = count;
    st.segmentQueued[port] = true;
    // Messages and segments share this queue, so a segment queued after its request stays behind
    // it.
    iol_queue_push(&st.sendQueue, &s);
    return true;
}
}  // namespace

bool iol_queue_receive_segment(std::uint8_t port, std::uint16_t count, std::uint8_t* buffer, IolSegmentDone onComplete) {
    return queueSegment(kSegReceive, port, count, buffer, onComplete);
}

bool iol_queue_send_segment(std::uint8_t port, std::uint16_t count, const std::uint8_t* buffer, IolSegmentDone onComplete) {
    // The cycle only reads through a send descriptor's pointer.
    return queueSegment(kSegSend, port, count, const_cast<std::uint8_t*>(buffer), onComplete);
}

// For requests without payload or answer; answerLength is set to 0 directly instead of being
// looked up.
bool iol_send_header_only(std::uint8_t code, std::uint8_t port) {
    Critical c;
    IolMessage* m = iol_alloc_msg(port);
    if (!m) return false;
    m->code = code;
    m->port = port;
    m->answerLength = 0;
    iol_queue_msg(0, m);
    return true;
}

void iol_queue_msg(std::uint8_t payloadLength, IolMessage* message) {
    // The queued length includes the four header bytes, so a five-byte payload gives 9. The
    // function opens no critical section itself; its callers here already hold one.
    message->length = static_cast<std::uint8_t>(payloadLength + kHeaderSize);
    iol_queue_push(&st.sendQueue, message);
}

// ---- requests -------------------------------------------------------------------

std::uint8_t iol_send_start(std::uint8_t port) {
    const auto* p = kStartPayload;
    return request(Take::Any, code::kStart, port, {p[0], p[1], p[2], p[3], p[4]});
}

std::uint8_t iol_fetch_pd_lengths(std::uint8_t port) {
    Critical c;
    // The preset stays in force until the code-1 answer overwrites it in iol_dispatch_answer, and
    // it is applied even if no buffer is free for the request.
    presetLengths(port);
    return request(Take::Ready, code::kPdLengths, port);
}

std::uint8_t iol_send_code2(std::uint8_t port, std::uint8_t a, std::uint8_t b) {
    // The two values go out in the reverse of the parameter order, b first.
    return checkedRequest(Take::Ready, code::kCommand2, port, {b, a});
}

std::uint8_t iol_read_identity(std::uint8_t port) { return checkedRequest(Take::Ready, code::kIdentity, port); }

std::uint8_t iol_send_code5(std::uint8_t port, std::uint8_t flag) {
    return checkedRequest(Take::Ready, code::kCommand5, port, {static_cast<std::uint8_t>(flag ? 1 : 0)});
}

std::uint8_t iol_fetch_device_event(std::uint8_t port) { return request(Take::Ready, code::kDeviceEvent, port); }
std::uint8_t iol_fetch_port_event(std::uint8_t port) { return request(Take::Ready, code::kPortEvent, port); }

std::uint8_t iol_send_code8(std::uint8_t port) {
    if (port >= kPorts) return IOL_BAD_ARGUMENT;
    return iol_send_header_only(code::kCommand8, port) ? IOL_OK : IOL_NO_BUFFER;
}

// Starts a read that runs in steps: this request makes the port busy, the kIsduReadDone event
// fetches the result with code 10, and answerIsduRead then receives the data or ends the
// transaction.
std::uint8_t iol_isdu_read(std::uint8_t port, std::uint16_t index, std::uint8_t subindex) {
    return checkedRequest(Take::Exclusive, code::kIsduRead, port, {hi(index), lo(index), subindex});
}

std::uint8_t iol_fetch_isdu_read_result(std::uint8_t port) { return request(Take::Ready, code::kIsduReadResult, port); }

std::uint8_t iol_isdu_write(std::uint8_t port, std::uint16_t index, std::uint8_t subindex, std::uint8_t length,
                            const std::uint8_t* data) {
    if (port >= kPorts) return IOL_BAD_ARGUMENT;
    // Index 2 and up takes as many as 232 bytes, index 1 up to 16, and index 0 just a single byte
    // at subindex 16. Index 1 with 17 bytes is therefore rejected before a buffer is taken.
    const bool allowed = (index >= 2 && length <= kIsduMaxData) || (index == 1 && length <= 16) ||
                         (index == 0 && subindex == 16 && length == 1);
    if (!allowed || (length > 0 && !data)) return IOL_BAD_ARGUMENT;
    Critical c;
    IolMessage* m = iol_alloc_msg_exclusive(port);
    if (!m) return IOL_NO_BUFFER;
    fill(m, code::kIsduWrite, port, {hi(index), lo(index), subindex, length});
    // Relies on the exclusive allocation above having made the port busy, as queueSegment refuses
    // otherwise. The data is not copied and must stay valid until sent; an empty write queues no
    // segment.
    if (length > 0) iol_queue_send_segment(port, length, data, nullptr);
    return IOL_OK;
}

std::uint8_t iol_fetch_isdu_write_result(std::uint8_t port) { return request(Take::Ready, code::kIsduWriteResult, port); }

std::uint8_t iol_abort(std::uint8_t port) {
    if (port >= kPorts) return IOL_BAD_ARGUMENT;
    Critical c;
    // Gives up the running transaction even if no buffer is left for the abort message. A segment
    // still queued keeps blocking new exclusive requests until it has finished.
    iol_set_port_idle(port);
    return request(Take::Ready, code::kAbort, port);
}

std::uint8_t iol_block_upload(std::uint8_t port, std::uint16_t size, std::uint8_t* buffer) {
    if (port >= kPorts) return IOL_BAD_ARGUMENT;
    Critical c;
    const std::uint8_t r = request(Take::Exclusive, code::kBlockUpload, port, {hi(size), lo(size)});
    // Written after the request is accepted, so a refused call leaves the record of a running
    // transfer intact. The critical section covers both steps, so the record is in place before
    // the answer is handled.
    if (r == IOL_OK) st.block[port] = BlockRecord{size, 0, buffer};
    return r;
}

std::uint8_t iol_block_download(std::uint8_t port, std::uint16_t size, std::uint8_t* buffer) {
    // Unlike an upload, a download of size 0 is refused, since answerBlockDownload would queue a
    // segment with nothing to send.
    if (port >= kPorts || size == 0) return IOL_BAD_ARGUMENT;
    Critical c;
    const std::uint8_t r = request(Take::Exclusive, code::kBlockDownload, port, {hi(size), lo(size)});
    if (r == IOL_OK) st.block[port] = BlockRecord{size, 0, buffer};
    return r;
}

std::uint8_t iol_ds_command(std::uint8_t port, std::uint8_t value) {
    return checkedRequest(Take::Ready, code::kDsCommand, port, {value});
}

std::uint8_t iol_send_code18(std::uint8_t port, std::uint8_t value) {
    // Port 255 addresses both port pairs, through messages on ports 0 and 2. Both buffers are
    // taken before either is filled, so the command goes out to both pairs or to neither.
    if (port == 255) {
        Critical c;
        IolMessage* first = iol_alloc_msg(0);
        IolMessage* second = first ? iol_alloc_msg(2) : nullptr;
        if (!first || !second) {
            if (first) releaseMessage(first);
            return IOL_NO_BUFFER;
        }
        fill(first, code::kCommand18, 0, {0xFF, value});
        fill(second, code::kCommand18, 2, {0xFF, value});
        return IOL_OK;
    }
    // The payload carries the position within the pair: port 3 sends 1, port 2 sends 0.
    return checkedRequest(Take::Ready, code::kCommand18, port, {static_cast<std::uint8_t>(port & 1), value});
}

std::uint8_t iol_query_channel(std::uint8_t channel) {
    if (channel > 7) return IOL_BAD_ARGUMENT;
    // Channels 4 to 7 are the second channels of ports 0 to 3, so channel 6 goes to port 2 with
    // payload 1.
    return request(Take::Ready, code::kChannelQuery, channel % kPorts, {static_cast<std::uint8_t>(channel >= 4 ? 1 : 0)});
}

std::uint8_t iol_send_code20(std::uint8_t port, std::uint8_t value) {
    return checkedRequest(Take::Ready, code::kCommand20, port, {value});
}

std::uint8_t iol_port_config(std::uint8_t channel, std::uint8_t length, const std::uint8_t* block) {
    if (channel > 7) return IOL_BAD_ARGUMENT;
    Critical c;
    std::uint8_t& pending = st.channelPending[channel];
    // One configuration per channel may be outstanding; the mark is cleared by answerPortConfig or
    // by the error paths below.
    if (pending & 8) return IOL_NO_BUFFER;
    const std::uint8_t partner = st.channelPending[channel ^ 4];
    // The partner is the other channel of the same port (1 and 5, for example). If it is pending,
    // this mark gets the next order number: partner 8 gives 9. answerPortConfig uses the order to
    // match answers.
    pending = (partner & 8) ? static_cast<std::uint8_t>(8 | (((partner & 7) + 1) & 7)) : 8;

    static constexpr std::uint8_t kDigitalInputCodes[3] = {31, 63, 79};
    const std::uint8_t port = channel % kPorts;
    const std::uint8_t* stored = nullptr;
    if (length > kConfigBlockSize || !block) {
        pending = 0;
        return IOL_BAD_ARGUMENT;
    }
    if (channel < kPorts) {
        std::memcpy(st.pin4Block[port], block, length);
        // The last byte of the stored block is forced to 1, whatever the caller passed there.
        st.pin4Block[port][kConfigBlockSize - 1] = 1;
        stored = st.pin4Block[port];
    } else {
        std::uint8_t codeByte = 0;
        // A block too short to hold a mode gets 0xFF, which matches no case below and is rejected.
        const std::uint8_t mode = length >= 2 ? block[1] : 0xFF;
        if (mode == 0) codeByte = 15;
        else if (mode == 3 && block[0] <= 2) codeByte = kDigitalInputCodes[block[0]];
        else if (mode == 4) codeByte = 47;
        // Zero serves as the mark for an unsupported mode, as none of the accepted modes produces
        // it.
        if (codeByte == 0) {
            pending = 0;
            return IOL_BAD_ARGUMENT;
        }
        st.pin2Block[port][0] = 0;
        st.pin2Block[port][1] = codeByte;
        // The caller's length is replaced, because the two-byte block built here is what gets
        // sent.
        length = kPin2BlockSize;
        stored = st.pin2Block[port];
    }
    IolMessage* m = iol_alloc_msg_exclusive(port);
    if (!m) {
        // The mark must be taken back, or the channel would stay pending with no answer coming to
        // clear it.
        pending = 0;
        return IOL_BUSY;
    }
    fill(m, code::kPortConfig, port, {length});
    // The segment reads from the copy held in st, so the caller's block need not outlive this
    // call, unlike the data of an ISDU write.
    iol_queue_send_segment(port, length, stored, nullptr);
    return IOL_OK;
}

std::uint8_t iol_fetch_port_config_result(std::uint8_t port) { return request(Take::Ready, code::kPortConfigResult, port); }

std::uint8_t iol_send_ext128(std::uint8_t port, std::uint8_t value) {
    return checkedRequest(Take::Ready, code::kExt128, port, {value});
}

std::uint8_t iol_send_ext129(std::uint8_t port, std::uint32_t value, std::uint8_t count, std::uint8_t* buffer) {
    if (port >= kPorts) return IOL_BAD_ARGUMENT;
    Critical c;
    // The record stays pending until ext129Complete or a refusal clears it, which protects the
    // count and buffer that answerExt129 will read.
    if (st.ext129[port].pending) return IOL_BUSY;
    const std::uint8_t r = request(Take::Exclusive, code::kExt129, port,
                                   {count, static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                    static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
    if (r == IOL_OK) st.ext129[port] = Ext129Record{true, count, buffer};
    return r;
}

std::uint8_t iol_send_ext130(std::uint8_t port) { return checkedRequest(Take::Ready, code::kExt130, port); }
std::uint8_t iol_read_firmware_revision(std::uint8_t port) { return checkedRequest(Take::Ready, code::kFirmwareRevision, port); }
// Exclusive because a receive segment may follow the answer, and queueSegment needs the port busy
// for that.
std::uint8_t iol_send_ext132(std::uint8_t port) { return checkedRequest(Take::Exclusive, code::kExt132, port); }
std::uint8_t iol_send_ext133(std::uint8_t port) { return checkedRequest(Take::Ready, code::kExt133, port); }

std::uint8_t iol_send_ext134(std::uint8_t port, std::uint8_t* buffer) {
    if (port >= kPorts) return IOL_BAD_ARGUMENT;
    Critical c;
    const std::uint8_t r = request(Take::Exclusive, code::kExt134, port, {0, 0});
    if (r == IOL_OK) st.buffer134[port] = buffer;
    return r;
}

std::uint8_t iol_send_ext135(std::uint8_t port) { return checkedRequest(Take::Exclusive, code::kExt135, port); }
std::uint8_t iol_send_ext136(std::uint8_t port) { return checkedRequest(Take::Ready, code::kExt136, port); }

// ---- dispatch -------------------------------------------------------------------

void iol_dispatch_answer(IolMessage* m) {
    const std::uint8_t* b = m->payload;
    const std::uint8_t port = m->port;
    switch (m->code) {
    case code::kStart: answerStart(m); break;
    case code::kPdLengths:
        iol_set_pd_lengths(port, b[0], b[1]);
        if (hooks.onProcessDataIn) hooks.onProcessDataIn(port);
        break;
    case code::kCommand2:
        if (hooks.onCommand2Answer) hooks.onCommand2Answer(port, b[0]);
        break;
    case code::kIdentity:
        if (hooks.onIdentity) hooks.onIdentity(port, b[0], b[1], b[2], b[3], &b[4]);
        break;
    case code::kCommand5:
        if (hooks.onCode5Answer) hooks.onCode5Answer(port, b);
        break;
    case code::kDeviceEvent:
    case code::kPortEvent: answerDeviceEvent(m); break;
    case code::kIsduReadResult: answerIsduRead(m); break;
    case code::kIsduWriteResult: answerIsduWrite(m); break;
    case code::kBlockUpload: answerBlockUpload(m); break;
    case code::kBlockDownload: answerBlockDownload(m); break;
    case code::kDsCommand:
        if (hooks.onDsCommandResult) hooks.onDsCommandResult(port, b[0]);
        break;
    case code::kChannelQuery:
        // Rebuilds the channel from port and answer: port 2 with b[1] = 1 gives channel 6.
        if (hooks.onChannelAnswer) hooks.onChannelAnswer(static_cast<std::uint8_t>(port + 4 * (b[1] & 0x3F)), b[0]);
        break;
    case code::kPortConfigResult: answerPortConfig(m); break;
    case code::kExt128:
        if (hooks.onExt128Answer) hooks.onExt128Answer(port, b[0]);
        break;
    case code::kExt129: answerExt129(m); break;
    case code::kExt130:
        if (hooks.onExt130Answer) hooks.onExt130Answer(port, b[0]);
        break;
    case code::kFirmwareRevision:
        if (hooks.onFirmwareRevision) hooks.onFirmwareRevision(port, bigEndian32(b));
        break;
    case code::kExt132: answerAreaRequest(m, st.area132, sizeof st.area132, ext132Complete, hooks.onExt132Answer); break;
    case code::kExt133:
        if (hooks.onExt133Answer) {
            // The lowest byte comes first here, unlike the firmware revision: 01 02 03 04 gives
            // 0x04030201.
            hooks.onExt133Answer(port, std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0]);
        }
        break;
    case code::kExt134: answerExt134(m); break;
    case code::kExt135: answerAreaRequest(m, st.area135, sizeof st.area135, ext135Complete, hooks.onExt135Answer); break;
    default: break;  // no handler (answerless requests, chunks, unknown codes)
    }
}

// Returns false when the follow-up request or segment could not be queued, so the caller can tell
// that the event was not served. The port must be below kPorts, as it indexes the state arrays.
bool iol_dispatch_event(std::uint8_t port, std::uint8_t event) {
    Critical c;
    switch (event) {
    case event::kStartup: return iol_send_start(port) == IOL_OK;
    case event::kPdLengthsChanged: return iol_fetch_pd_lengths(port) == IOL_OK;
    case event::kDeviceEvent: return iol_fetch_device_event(port) == IOL_OK;
    case event::kPortEvent: return iol_fetch_port_event(port) == IOL_OK;
    case event::kIsduReadDone: return iol_fetch_isdu_read_result(port) == IOL_OK;
    case event::kIsduWriteDone: return iol_fetch_isdu_write_result(port) == IOL_OK;
    case event::kBlockReady:
        if (st.portState[port] != kBusy) return false;
        // Uses the size that answerBlockUpload clamped, so that answer must have been handled
        // before this event.
        return iol_queue_receive_segment(port, st.block[port].announced, st.block[port].buffer, blockUploadComplete);
    case event::kPortIdle:
        iol_set_port_idle(port);
        if (hooks.onPortIdleEvent) hooks.onPortIdleEvent(port);
        return true;
    case event::kPortConfigDone: return iol_fetch_port_config_result(port) == IOL_OK;
    // Unknown event codes count as served, since there is nothing to queue for them.
    default: return true;
    }
}
