#pragma once

// The library's static state, shared by its two translation units (transport
// and requests). Not part of the interface.

#include "linkvane/core/masterlink/MasterLink.h"

namespace iolstate {

struct EventEntry {
    std::uint8_t port = 0;
    std::uint8_t code = 0;
};

struct BlockRecord {
    std::uint16_t requested = 0;
    std::uint16_t announced = 0;
    std::uint8_t* buffer = nullptr;
};

struct Ext129Record {
    bool pending = false;
    std::uint8_t count = 0;
    std::uint8_t* buffer = nullptr;
};

// Everything iol_init clears.
struct LinkState {
    IolQueue freeQueue, sendQueue, receiveSegmentQueue, sendSegmentQueue, awaitingQueue, sentQueue, doneQueue;
    IolSegment segments[iolproto::kPorts];
    // A descriptor is linked into a queue from the moment it is queued until the cycle
    // dispatches it; a second request must not queue it again meanwhile.
    bool segmentQueued[iolproto::kPorts] = {};
    std::uint8_t portState[iolproto::kPorts] = {};
    std::uint8_t pin4Block[iolproto::kPorts][iolproto::kConfigBlockSize] = {};
    std::uint8_t pin2Block[iolproto::kPorts][iolproto::kPin2BlockSize] = {};
    std::uint8_t channelPending[8] = {};
    EventEntry ring[IOL_EVENT_RING_SIZE];
    std::uint8_t ringRead = 0;
    std::uint8_t ringWrite = 0;
    std::uint32_t droppedEvents = 0;
    std::uint16_t requestedAnswer = 0;
    std::uint8_t outFrame[iolproto::kMaxFrame] = {};
    std::uint8_t inFrame[iolproto::kMaxFrame] = {};
    // The exchange before this one went unanswered: the first answer after a
    // silence still belongs to a frame from before it.
    bool afterSilence = false;
    // Request areas.
    std::uint8_t isduRead[iolproto::kPorts][1 + iolproto::kIsduMaxData] = {};
    BlockRecord block[iolproto::kPorts];
    Ext129Record ext129[iolproto::kPorts];
    std::uint8_t area132[16] = {};
    std::uint8_t area135[24] = {};
    std::uint8_t* buffer134[iolproto::kPorts] = {};
};

extern LinkState st;
extern IolMessage pool[IOL_MSG_POOL_SIZE];
extern IolProcessRecord records[iolproto::kPorts];  // kept across iol_init
extern IolHooks hooks;

enum PortState : std::uint8_t { kNotReady = 0, kIdle = 1, kBusy = 2 };

// RAII form of the critical-section hooks.
struct Critical {
    Critical() { iol_enter_critical(); }
    ~Critical() { iol_leave_critical(); }
    Critical(const Critical&) = delete;
    Critical& operator=(const Critical&) = delete;
};

inline bool isSegment(const IolQueueItem* item) {
    return item->code == iolproto::kSegReceive || item->code == iolproto::kSegSend;
}

void releaseMessage(IolMessage* message);

}  // namespace iolstate
