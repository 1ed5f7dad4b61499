// Storage, queues, frames, the cycle and the hardware access of MasterLink.

#include "linkvane/core/masterlink/MasterLinkState.h"

#include "common/coprocessor/CoprocessorHardware.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include <spdlog/spdlog.h>

using namespace iolproto;

namespace iolstate {

// Every queue, frame buffer and flag lives in this one object, so assigning a fresh LinkState
// clears them together. The assignment is made in place, so pointers into inFrame and outFrame
// keep their addresses.
LinkState st;
// The messages are static storage. Each one is linked into at most one queue at a time, because an
// item has a single next pointer.
IolMessage pool[IOL_MSG_POOL_SIZE];
// Neither iol_init nor iol_restart assigns these records. They only rebind the slot pointers, so
// process-data lengths and pin 2 outputs survive a restart of the link.
IolProcessRecord records[kPorts];
IolHooks hooks;

// The message must already be out of every queue: resetting it clears its next pointer, which
// would cut off whatever is linked behind it.
void releaseMessage(IolMessage* message) {
    *message = IolMessage{};
    iol_queue_push(&st.freeQueue, message);
}

}  // namespace iolstate

using namespace iolstate;

namespace {

// Recursive because locked functions call each other: iol_cycle holds it while iol_finish_transfer
// and the queue functions take it again. A plain mutex would deadlock there.
std::recursive_mutex libraryMutex;
std::shared_ptr<hw::ICoprocessorHardware> hardware;
std::uint8_t transferState = 0;  // 0 idle, 2 preparing, 1 transferring, 3 complete
// Counts consecutive failures only; one answered exchange sets it back to 0.
std::uint32_t failedExchanges = 0;
// The buffer and length of the transfer that is running (transfer state 1).
std::uint8_t* runningIn = nullptr;
std::size_t runningLength = 0;

constexpr std::uint8_t kTransferIdle = 0;
constexpr std::uint8_t kTransferPreparing = 2;
constexpr std::uint8_t kTransferRunning = 1;
constexpr std::uint8_t kTransferComplete = 3;

// The link's SPI settings: mode 1, 8 bits, 2.5 MHz, 50 µs before and 10 µs after a transfer.
hw::SpiSettings linkSpiSettings() {
    hw::SpiSettings s;
    s.mode = 1;
    s.bitsPerWord = 8;
    s.speedHz = 2'500'000;
    s.pauseBefore = std::chrono::microseconds(50);
    s.pauseAfter = std::chrono::microseconds(10);
    return s;
}

// Creates the access object on first use, so after iol_set_hardware(nullptr) the next access
// builds a new one.
hw::ICoprocessorHardware& hardwareAccess() {
    if (!hardware) hardware = hw::makeCoprocessorHardware(linkSpiSettings());
    return *hardware;
}

bool isEven(int port) { return (port & 1) == 0; }

void pushEvent(std::uint8_t port, std::uint8_t event) {
    // One slot always stays free, because equal indices mean an empty ring. It holds
    // IOL_EVENT_RING_SIZE - 1 events: with ringRead at 0 and ringWrite at the last slot, next
    // wraps to 0 and the ring counts as full.
    const auto next = static_cast<std::uint8_t>((st.ringWrite + 1) % IOL_EVENT_RING_SIZE);
    if (next == st.ringRead) {
        // Overwriting would silently lose the oldest unread event and make the ring look empty.
        ++st.droppedEvents;
        if (hooks.onEventDropped) hooks.onEventDropped(port, event);
        else std::fprintf(stderr, "MasterLink: event ring full, event %u of port %u dropped\n", event, port);
        return;
    }
    st.ring[st.ringWrite] = {port, event};
    st.ringWrite = next;
}

// Drains the live queue, so an item that a callback adds to doneQueue is still handled in the same
// pass.
void dispatchDone() {
    while (IolQueueItem* item = iol_queue_pop(&st.doneQueue)) {
        if (isSegment(item)) {
            auto* segment = static_cast<IolSegment*>(item);
            // Cleared before the callback, so onComplete finds the descriptor free to be queued
            // again.
            st.segmentQueued[segment->port & 3] = false;
            if (segment->onComplete) segment->onComplete(segment);
            continue;
        }
        auto* message = static_cast<IolMessage*>(item);
        // The handler gets the message only for the duration of the call. releaseMessage wipes it
        // right afterwards, so whatever is needed later must be copied out.
        iol_dispatch_answer(message);
        releaseMessage(message);
    }
}

// Delivers events strictly in order. When iol_dispatch_event returns false the entry stays at the
// read position and is offered again next cycle, with later events waiting behind it. Codes
// outside 1 to 9 are skipped without a dispatch.
void workEventRing() {
    while (st.ringRead != st.ringWrite) {
        const EventEntry entry = st.ring[st.ringRead];
        if (entry.code >= 1 && entry.code <= 9 && !iol_dispatch_event(entry.port, entry.code)) return;
        st.ringRead = static_cast<std::uint8_t>((st.ringRead + 1) % IOL_EVENT_RING_SIZE);
    }
}

// Writes the four header bytes and moves pos past them, so the caller can append the payload at
// pos directly.
void writeHeader(std::size_t& pos, std::uint8_t code, std::uint8_t port, std::uint8_t length, std::uint8_t answer) {
    st.outFrame[pos++] = code;
    st.outFrame[pos++] = port;
    st.outFrame[pos++] = length;
    st.outFrame[pos++] = answer;
}

}  // namespace

void iol_set_hooks(const IolHooks& newHooks) {
    std::lock_guard lock(libraryMutex);
    // Copied under the lock, so a running cycle never sees a half-replaced set of hooks.
    hooks = newHooks;
}

void iol_set_hardware(std::shared_ptr<hw::ICoprocessorHardware> newHardware) {
    std::lock_guard lock(libraryMutex);
    hardware = std::move(newHardware);
}

std::recursive_mutex& iol_library_mutex() { return libraryMutex; }

void iol_enter_critical() { libraryMutex.lock(); }
void iol_leave_critical() { libraryMutex.unlock(); }

// ---- queues -------------------------------------------------------------------

void iol_queue_push(IolQueue* queue, IolQueueItem* item) {
    Critical c;
    // The item may still carry a link from elsewhere; as the new tail it must end the list.
    item->next = nullptr;
    if (queue->tail) queue->tail->next = item;
    else queue->head = item;
    queue->tail = item;
}

void iol_queue_push_front(IolQueue* queue, IolQueueItem* item) {
    Critical c;
    item->next = queue->head;
    queue->head = item;
    // In an empty queue the new item is also the last one. Without this the next iol_queue_push
    // would see no tail and overwrite head, losing the item.
    if (!queue->tail) queue->tail = item;
}

IolQueueItem* iol_queue_pop(IolQueue* queue) {
    Critical c;
    IolQueueItem* head = queue->head;
    if (!head) return nullptr;
    queue->head = head->next;
    // Taking the last item must also clear tail, or the next push would be linked behind an item
    // that has left the queue.
    if (!queue->head) queue->tail = nullptr;
    head->next = nullptr;
    return head;
}

IolQueueItem* iol_queue_move_front(IolQueue* from, IolQueue* to) {
    // Held across both steps, so no other thread sees the item in neither queue. The nested calls
    // lock again, which the recursive mutex allows.
    Critical c;
    IolQueueItem* item = iol_queue_pop(from);
    if (item) iol_queue_push(to, item);
    return item;
}

// Replaces the content of the target instead of appending to it, so the target must be empty or
// its items are lost.
void iol_queue_take_all(IolQueue* from, IolQueue* to) {
    Critical c;
    *to = *from;
    *from = IolQueue{};
}

// ---- hardware -------------------------------------------------------------------

// Called on the client's worker thread while other threads still log and use
// the network: running the exit handlers would tear down the logger and the TLS
// library under them. What was logged is flushed, then the process ends at once.
void iol_fatal(const char* message) {
    hw::reportError(message);
    if (auto logger = spdlog::default_logger()) logger->flush();
    // _exit does not flush stdio buffers, so it has to be done here.
    std::fflush(nullptr);
    ::_exit(EXIT_FAILURE);
}

// A chip or line that cannot be obtained ends the process; a failed request or level is only
// reported. Boot0 is driven to 0 before Reset goes from 0 to 1, so its level is settled when the
// reset line rises.
void iol_gpio_init() {
    std::lock_guard lock(libraryMutex);
    auto& hwa = hardwareAccess();
    if (!hwa.openChip(hw::Line::Boot0)) iol_fatal(hw::messages::kOpenBoot0Chip);
    if (!hwa.getLine(hw::Line::Boot0)) iol_fatal(hw::messages::kGetBoot0Line);
    if (!hwa.requestOutput(hw::Line::Boot0, 0)) hw::reportError(hw::messages::kRequestBoot0);
    if (!hwa.setLine(hw::Line::Boot0, 0)) hw::reportError(hw::messages::kInitBoot0);
    if (!hwa.openChip(hw::Line::Reset)) iol_fatal(hw::messages::kOpenResetChip);
    if (!hwa.getLine(hw::Line::Reset)) iol_fatal(hw::messages::kGetResetLine);
    if (!hwa.requestOutput(hw::Line::Reset, 0)) hw::reportError(hw::messages::kRequestReset);
    if (!hwa.setLine(hw::Line::Reset, 1)) hw::reportError(hw::messages::kInitReset);
}

// Unlike iol_gpio_init, this returns false at the first failure instead of ending the process, and
// it requests Reset directly at 1, without passing through 0.
bool iol_gpio_reopen() {
    std::lock_guard lock(libraryMutex);
    auto& hwa = hardwareAccess();
    for (const auto line : {hw::Line::Boot0, hw::Line::Reset}) {
        if (!hwa.openChip(line) || !hwa.getLine(line) || !hwa.requestOutput(line, line == hw::Line::Reset ? 1 : 0)) {
            return false;
        }
    }
    return true;
}

void iol_set_boot0(std::uint8_t level) {
    std::lock_guard lock(libraryMutex);
    if (!hardwareAccess().setLine(hw::Line::Boot0, level)) hw::reportError(hw::messages::kSetBoot0);
}

void iol_set_reset(std::uint8_t level) {
    std::lock_guard lock(libraryMutex);
    if (!hardwareAccess().setLine(hw::Line::Reset, level)) hw::reportError(hw::messages::kSetReset);
}

void iol_spi_open() {
    transferState = kTransferIdle;
    // iol_fatal does not return, so the failing cases cannot fall through into each other.
    switch (hardwareAccess().openSpi()) {
    case hw::SpiOpenResult::Ok: return;
    case hw::SpiOpenResult::OpenFailed: iol_fatal(hw::messages::kOpenSpi);
    case hw::SpiOpenResult::ModeFailed: iol_fatal(hw::messages::kSpiMode);
    case hw::SpiOpenResult::BitsFailed: iol_fatal(hw::messages::kSpiBits);
    }
}

// Called with 0 before a transfer starts and with 1 once it has finished.
void iol_cs_hook(std::uint8_t) {}

// The answer of a frame is first looked at by the next exchange, so the transfer is
// finished there: the worker's wait between cycles covers the co-processor's answer
// time instead of a wait of its own.
void iol_spi_transfer(const std::uint8_t* out, std::uint8_t* in, std::size_t length) {
    iol_cs_hook(0);
    transferState = kTransferPreparing;
    transferState = kTransferRunning;
    // Remembered for iol_finish_transfer, which inspects the received bytes. Both buffers must
    // stay in place until then, because the transfer may still be running when this function
    // returns.
    runningIn = in;
    runningLength = length;
    hardwareAccess().startTransfer(out, in, length);
}

void iol_finish_transfer() {
    std::lock_guard lock(libraryMutex);
    // Makes the call harmless when nothing is running, so both iol_restart and iol_transfer_step
    // can call it without checking first.
    if (transferState != kTransferRunning) return;
    const int result = hardwareAccess().finishTransfer();
    iol_cs_hook(1);
    transferState = kTransferComplete;
    // A bus without a chip on it reads all ones.
    const bool mute = runningIn && runningLength > 0 &&
                      std::all_of(runningIn, runningIn + runningLength, [](std::uint8_t b) { return b == 0xFF; });
    // A failed transfer and an all-ones answer count alike: two of them followed by a good
    // exchange give 1, 2, 0. iol_exchange_frame relies on 0 meaning that the frame just received
    // was answered.
    failedExchanges = result < 0 || mute ? failedExchanges + 1 : 0;
}

namespace {
// The spare transfer functions pause 200 µs before a transfer; the access layer already
// pauses by the link's 50 µs.
int spareTransfer(const std::uint8_t* out, std::uint8_t* in, std::size_t length) {
    // 150 µs here plus the 50 µs of the access layer make up the 200 µs.
    std::this_thread::sleep_for(std::chrono::microseconds(150));
    return hardwareAccess().transfer(out, in, length);
}
}  // namespace

int iol_spi_transmit(const std::uint8_t* data, std::size_t length) {
    std::uint8_t scratch[kMaxFrame];
    // The bytes received meanwhile are discarded. A length beyond the scratch buffer passes no
    // receive buffer at all, so the scratch cannot overflow.
    return spareTransfer(data, length <= kMaxFrame ? scratch : nullptr, length);
}

int iol_spi_receive(std::uint8_t* data, std::size_t length) { return spareTransfer(nullptr, data, length); }

int iol_spi_transmit_receive(const std::uint8_t* out, std::uint8_t* in, std::size_t length) {
    return spareTransfer(out, in, length);
}

// ---- initialisation and cycle ---------------------------------------------------

void iol_bind_process_areas() {
    // Each port's slots point straight into the frames, so iol_parse_port_blocks copies process
    // data without working out offsets.
    for (int i = 0; i < kPorts; ++i) {
        records[i].inSlot = st.inFrame + kInSlotOffset + kSlotSize * i;
        records[i].outSlot = st.outFrame + kOutSlotOffset + kSlotSize * i;
    }
}

void iol_init() {
    std::lock_guard lock(libraryMutex);
    // Must come before the release loop: this empties freeQueue, and messages released earlier
    // would be lost from the pool.
    st = LinkState{};
    for (auto& message : pool) releaseMessage(&message);
    failedExchanges = 0;
    iol_spi_open();
    iol_bind_process_areas();
}

// Does the work of iol_init on a link already in use, but reports a bus that cannot be opened by
// returning false, where iol_spi_open would end the process.
bool iol_restart() {
    std::lock_guard lock(libraryMutex);
    iol_finish_transfer();  // its answer must not land in the fresh state
    st = LinkState{};
    for (auto& message : pool) releaseMessage(&message);
    failedExchanges = 0;
    transferState = kTransferIdle;
    if (hardwareAccess().openSpi() != hw::SpiOpenResult::Ok) return false;
    iol_bind_process_areas();
    return true;
}

std::uint32_t iol_failed_exchanges() {
    std::lock_guard lock(libraryMutex);
    return failedExchanges;
}

// Also true right after iol_init or iol_restart, since a cleared port state equals kNotReady.
bool iol_all_ports_not_ready() {
    std::lock_guard lock(libraryMutex);
    return std::all_of(std::begin(st.portState), std::end(st.portState),
                       [](std::uint8_t state) { return state == kNotReady; });
}

// Answers and events are delivered before the next frame is built, so requests queued by their
// handlers can still go out in this cycle. All callbacks run with the library lock held: they may
// call the library again, but must not wait for another thread that needs it.
void iol_cycle() {
    std::lock_guard lock(libraryMutex);
    dispatchDone();
    workEventRing();
    iol_transfer_step();
}

// After a start the first step only moves the state from idle to complete. The second step builds
// and starts the first frame, and from then on each step finishes the running transfer and starts
// the next.
void iol_transfer_step() {
    iol_finish_transfer();
    if (transferState == kTransferComplete) {
        transferState = kTransferIdle;
        iol_exchange_frame();
    } else if (transferState == kTransferIdle) {
        transferState = kTransferComplete;
    }
}

void iol_parse_port_blocks() {
    for (int i = 0; i < kPorts; ++i) {
        const std::uint8_t c = st.inFrame[i];
        // Two ports share one output byte: ports 0 and 1 use byte 1, ports 2 and 3 use byte 2.
        std::uint8_t& p = st.outFrame[1 + i / 2];
        IolProcessRecord& r = records[i];
        // Done only for the even port, which comes first in the pair; doing it for the odd port
        // too would erase what the even one just set. The valid bits persist from frame to frame,
        // while the new-data, pin 2 and active bits are rebuilt each time.
        if (isEven(i)) p &= (kOutEvenValid | kOutOddValid);
        r.pin2Level = c & kInPin2Level;
        // Without new data the record keeps its last bytes and validity, and the hook is not
        // called.
        if (c & kInNewData) {
            r.inValid = (c & kInInvalid) ? 0 : 1;
            std::memcpy(r.inData, r.inSlot, kSlotSize);
            if (hooks.onProcessDataIn) hooks.onProcessDataIn(static_cast<std::uint8_t>(i));
        }
        p |= r.pin2Output;
        if (st.portState[i] != kNotReady) p |= kOutPairActive;
        if (r.outputPending) {
            const std::uint8_t bits = isEven(i) ? (kOutEvenNewData | kOutEvenValid) : (kOutOddNewData | kOutOddValid);
            // Replaces just this port's two bits and leaves its neighbour's alone. As the pending
            // value is cleared afterwards, the new-data bit is dropped again at the next parse,
            // while the valid bit stays until the next write.
            p = static_cast<std::uint8_t>((p & ~bits) | r.outputPending);
            r.outputPending = 0;
            std::memcpy(r.outSlot, r.outData, kSlotSize);
        }
    }
}

// Handles the frame just received, then fills and starts the next one. It takes no lock itself;
// iol_cycle holds it.
void iol_exchange_frame() {
    // Read before the toggle changes below: this is the control byte that went out with the frame
    // just received, and the ports' toggle bits are compared with it.
    const std::uint8_t ctrl = st.outFrame[0];
    // A frame nobody answered (a bus that reads all ones, a failed transfer)
    // tells nothing of the ports: taken as out of step it would leave every
    // port not ready after a brief freeze of the co-processor, whose later
    // frames only report changes, until the link is given up and restarted.
    // The first answer after a silence is the co-processor's reply to a frame
    // from before it (its toggle no longer matches ours): it is passed over too.
    const bool answered = failedExchanges == 0 && !st.afterSilence;
    st.afterSilence = failedExchanges != 0;
    // When skipped, pending output simply waits in the records until an exchange is answered.
    if (answered) iol_parse_port_blocks();

    for (int i = 0; i < kPorts && answered; ++i) {
        const std::uint8_t c = st.inFrame[i];
        if ((c & kInToggle) != (ctrl & kCtrlToggle) || c == kInOutOfStep) st.portState[i] = kNotReady;
        else if (c & kInEventMask) pushEvent(static_cast<std::uint8_t>(i), c & kInEventMask);
    }

    // Answers of the messages sent two exchanges ago arrived with the frame just received.
    std::size_t in = kInFixed;
    // Answers lie back to back from kInFixed in the order the requests were written, so the queue
    // order alone decides which bytes belong to whom. Answers of 4 and 10 bytes start at kInFixed
    // and kInFixed + 4.
    while (IolQueueItem* item = iol_queue_pop(&st.awaitingQueue)) {
        std::uint8_t* target = nullptr;
        std::size_t count = 0;
        if (item->code == kSegReceive) {
            auto* segment = static_cast<IolSegment*>(item);
            target = segment->data;
            count = segment->remaining;
        } else if (item->code == kChunk) {
            auto* chunk = static_cast<IolMessage*>(item);
            target = chunk->chunkData;
            count = chunk->chunkCount;
        } else {
            auto* message = static_cast<IolMessage*>(item);
            target = message->payload;
            count = std::min<std::size_t>(message->answerLength, IOL_MSG_PAYLOAD);
        }
        // Keeps the copy inside inFrame even if the queued counts add up to more than a frame.
        count = std::min(count, kMaxFrame - std::min(in, kMaxFrame));
        if (target && count) std::memcpy(target, st.inFrame + in, count);
        in += count;
        iol_queue_push(&st.doneQueue, item);
    }
    // Moves the previous frame's requests one stage on. It has to follow the loop above, which
    // leaves awaitingQueue empty, and precede the code below, which fills sentQueue for the new
    // frame.
    iol_queue_take_all(&st.sentQueue, &st.awaitingQueue);

    // s is what is left for outgoing bytes, headers included; a is what is left for the answers
    // this frame may request.
    std::size_t s = kBudget;
    std::size_t a = kBudget;
    std::size_t pos = kOutFixed;
    bool code2InFrame = false;
    while (IolQueueItem* item = st.sendQueue.head) {
        // Segments are sorted into queues of their own, as one may span several frames and would
        // otherwise block the messages behind it.
        if (item->code == kSegReceive) {
            iol_queue_move_front(&st.sendQueue, &st.receiveSegmentQueue);
            continue;
        }
        if (item->code == kSegSend) {
            iol_queue_move_front(&st.sendQueue, &st.sendSegmentQueue);
            continue;
        }
        auto* message = static_cast<IolMessage*>(item);
        // Stops instead of looking for a smaller message further back, so messages leave in the
        // order they were queued.
        if (message->length > s || message->answerLength > a) break;
        if (message->code == code::kCommand2 && code2InFrame) break;
        writeHeader(pos, message->code, message->port, message->length, message->answerLength);
        // length includes the header. The inner minimum keeps a length below kHeaderSize from
        // wrapping around to a huge unsigned value.
        const std::size_t payload = std::min<std::size_t>(message->length - std::min<std::size_t>(message->length, kHeaderSize), IOL_MSG_PAYLOAD);
        std::memcpy(st.outFrame + pos, message->payload, payload);
        pos += payload;
        // Popped before being pushed elsewhere, since both queues use the same next pointer. A
        // message that expects no answer goes straight to doneQueue and is dispatched in the next
        // cycle.
        iol_queue_pop(&st.sendQueue);
        iol_queue_push(message->answerLength ? &st.sentQueue : &st.doneQueue, message);
        s -= message->length;
        a -= message->answerLength;
        if (message->code == code::kCommand2) code2InFrame = true;
    }

    std::size_t requested = kBudget - a;
    // Runs after the messages, so a segment's answer also follows theirs in the incoming frame,
    // matching the order in sentQueue.
    if (st.receiveSegmentQueue.head && a > 0 && s >= kHeaderSize) {
        auto* d = static_cast<IolSegment*>(st.receiveSegmentQueue.head);
        bool written = false;
        // The rest fits, so the descriptor itself waits for the answer; its data and remaining
        // must stay unchanged until then.
        if (d->remaining <= a) {
            writeHeader(pos, kSegReceive, d->port, kHeaderSize, static_cast<std::uint8_t>(d->remaining));
            requested = kBudget - a + d->remaining;
            iol_queue_pop(&st.receiveSegmentQueue);
            iol_queue_push(&st.sentQueue, d);
            // A pool message stands in for this part and records where its bytes go, while the
            // descriptor stays at the head for the next frame. With 200 bytes remaining and 60
            // available, the chunk takes 60 and the descriptor moves on to the last 140. If the
            // pool is empty nothing is written, and the segment is tried again in the next
            // exchange.
            written = true;
        } else if (auto* chunk = static_cast<IolMessage*>(iol_queue_pop(&st.freeQueue))) {
            chunk->code = kChunk;
            chunk->port = d->port;
            chunk->chunkData = d->data;
            chunk->chunkCount = static_cast<std::uint8_t>(a);
            iol_queue_push(&st.sentQueue, chunk);
            writeHeader(pos, kSegReceive, d->port, kHeaderSize, static_cast<std::uint8_t>(a));
            d->data += a;
            d->remaining = static_cast<std::uint16_t>(d->remaining - a);
            requested = kBudget;
            written = true;
        }
        if (written) s -= kHeaderSize;
    }

    // One frame never holds both a kCommand2 message and a send segment.
    if (!code2InFrame && st.sendSegmentQueue.head && s > kHeaderSize) {
        auto* e = static_cast<IolSegment*>(st.sendSegmentQueue.head);
        // With 40 bytes remaining and room for 16, the segment goes out as 16, 16 and 8 over three
        // frames. The condition above guarantees room for at least one data byte.
        const std::size_t n = std::min<std::size_t>(e->remaining, s - kHeaderSize);
        writeHeader(pos, kSegSend, e->port, static_cast<std::uint8_t>(n + kHeaderSize), 0);
        std::memcpy(st.outFrame + pos, e->data, n);
        pos += n;
        e->data += n;
        e->remaining = static_cast<std::uint16_t>(e->remaining - n);
        // Complete as soon as the last part is in outFrame; the data has been copied, so the
        // segment's buffer is no longer read.
        if (e->remaining == 0) iol_queue_move_front(&st.sendSegmentQueue, &st.doneQueue);
    }

    const std::size_t m = pos - kOutFixed;
    // This transfer must be long enough to clock in the answers requested by the previous frame,
    // hence the stored value is used before it is replaced with this frame's requests.
    const std::size_t c = kInFixed + st.requestedAnswer;
    st.requestedAnswer = static_cast<std::uint16_t>(requested);
    st.outFrame[0] = static_cast<std::uint8_t>(ctrl ^ kCtrlToggle);
    std::size_t length = c;
    if (m == 0) {
        st.outFrame[0] &= static_cast<std::uint8_t>(~kCtrlHasMessages);
    } else {
        st.outFrame[0] |= kCtrlHasMessages;
        const std::size_t d = kInFixed + m;
        // The answers need more bytes than the messages fill: a padding code ends the messages,
        // and the count moves to the last byte of the frame.
        if (c > d) {
            st.outFrame[pos] = kPadding;
            pos = c - 1;
        }
        // The closing byte counts the bytes between the fixed part and itself: 12 message bytes
        // without padding give 12.
        st.outFrame[pos] = static_cast<std::uint8_t>(pos - kOutFixed);
        length = std::max(c, d);
    }
    iol_spi_transfer(st.outFrame, st.inFrame, std::min(length, kMaxFrame));
}

// ---- port data ------------------------------------------------------------------

std::uint8_t iol_port_state(std::uint8_t port) {
    std::lock_guard lock(libraryMutex);
    // An unknown port reads as 0, the same value as kNotReady.
    return port < kPorts ? st.portState[port] : 0;
}

// length is the buffer's capacity on entry and the number of bytes on return: capacity 32 with an
// input length of 2 gives 2. Invalid data is copied as well and only marked by IOL_INPUT_INVALID.
// With an input length of 0 the destination is left untouched.
std::uint8_t iol_read_pd(std::uint8_t port, std::uint8_t* length, std::uint8_t* destination) {
    std::lock_guard lock(libraryMutex);
    if (port < kPorts) {
        const IolProcessRecord& r = records[port];
        if (*length > r.inLength) *length = r.inLength;
        if (r.inLength == 0) return IOL_OK;
        std::memcpy(destination, r.inData, *length);
        return r.inValid ? IOL_OK : IOL_INPUT_INVALID;
    }
    // The second range of port numbers addresses pin 2: with four ports, 5 reads pin 2 of port 1
    // as a single byte, 0 or 1.
    if (port < 2 * kPorts) {
        *length = 1;
        *destination = records[port - kPorts].pin2Level ? 1 : 0;
        return IOL_OK;
    }
    return IOL_BAD_ARGUMENT;
}

std::uint8_t iol_write_pd(std::uint8_t port, std::uint8_t length, const std::uint8_t* source, bool valid) {
    std::lock_guard lock(libraryMutex);
    if (port < kPorts) {
        IolProcessRecord& r = records[port];
        // Surplus bytes are dropped silently. A shorter write leaves the remaining bytes of
        // outData as they were, and they are sent along with it.
        length = std::min(length, r.outLength);
        if (r.outLength == 0) return IOL_OK;
        std::memcpy(r.outData, source, length);
        // The value is already placed for the byte two ports share, high half for the even port
        // and low half for the odd one. It is nonzero even for invalid data, which is what marks
        // the output as pending. A second write before the next frame replaces the first.
        if (isEven(port)) r.outputPending = valid ? 0xC0 : 0x80;
        else r.outputPending = valid ? 0x0C : 0x08;
        return IOL_OK;
    }
    if (port < 2 * kPorts) {
        IolProcessRecord& r = records[port - kPorts];
        const std::uint8_t bit = isEven(port - kPorts) ? kOutEvenPin2 : kOutOddPin2;
        r.pin2Output = *source ? bit : 0;
    }
    return IOL_BAD_ARGUMENT;
}

std::uint8_t iol_get_pd_lengths(std::uint8_t port, std::uint8_t* inLength, std::uint8_t* outLength) {
    std::lock_guard lock(libraryMutex);
    if (port >= kPorts) return IOL_BAD_ARGUMENT;
    // Either pointer may be null when just one length is wanted.
    if (inLength) *inLength = records[port].inLength;
    if (outLength) *outLength = records[port].outLength;
    return IOL_OK;
}

void iol_set_pd_lengths(std::uint8_t port, std::uint8_t inLength, std::uint8_t outLength) {
    std::lock_guard lock(libraryMutex);
    if (port >= kPorts) return;
    // Limited to the slot size because iol_read_pd and iol_write_pd use these lengths as copy
    // limits.
    records[port].inLength = std::min<std::uint8_t>(inLength, kSlotSize);
    records[port].outLength = std::min<std::uint8_t>(outLength, kSlotSize);
}

void iol_clear_pd_lengths(std::uint8_t port) { iol_set_pd_lengths(port, 0, 0); }

// Bit i stands for port i: high levels on ports 0 and 3 give 0x09. The levels are those of the
// last answered frame.
std::uint8_t iol_read_pin2_levels() {
    std::lock_guard lock(libraryMutex);
    std::uint8_t mask = 0;
    for (int i = 0; i < kPorts; ++i) {
        if (records[i].pin2Level) mask |= static_cast<std::uint8_t>(1u << i);
    }
    return mask;
}

void iol_write_pin2_outputs(std::uint8_t mask) {
    std::lock_guard lock(libraryMutex);
    for (int i = 0; i < kPorts; ++i) {
        const std::uint8_t bit = isEven(i) ? kOutEvenPin2 : kOutOddPin2;
        // Only stored here; the next answered exchange puts the bit into the frame. Ports whose
        // mask bit is 0 are switched off, not left alone.
        records[i].pin2Output = (mask >> i) & 1 ? bit : 0;
    }
}

std::uint32_t iol_dropped_events() {
    std::lock_guard lock(libraryMutex);
    // Counts since the last iol_init or iol_restart, as both clear it with the rest of the state.
    return st.droppedEvents;
}
