#pragma once

// MasterLink: the procedural library that speaks to the IO-Link master
// co-processor. All state is static; one frame is exchanged per iol_cycle.
// iol_cycle runs on one thread only (the IolClient worker); every other entry
// point may be called from any thread and takes the recursive library lock.
//
// Results of the request builders: 0 queued, 1 no buffer or port not in the
// needed state, 3 busy, 4 bad port/channel or argument, 9 input data not valid.

#include "common/coprocessor/MasterLinkProtocol.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace hw {
class ICoprocessorHardware;
}

inline constexpr int IOL_MSG_POOL_SIZE = 20;
inline constexpr int IOL_MSG_PAYLOAD = 22;
inline constexpr int IOL_EVENT_RING_SIZE = 16;
inline constexpr std::size_t IOL_STORAGE_SIZE = 2048;

enum IolResult : std::uint8_t {
    IOL_OK = 0,
    IOL_NO_BUFFER = 1,
    IOL_BUSY = 3,
    IOL_BAD_ARGUMENT = 4,
    IOL_INPUT_INVALID = 9,
};

// What messages and segment descriptors share, so both travel on the same queues.
struct IolQueueItem {
    IolQueueItem* next = nullptr;
    std::uint8_t code = 0;
    std::uint8_t port = 0;
};

struct IolMessage : IolQueueItem {
    std::uint8_t length = 0;        // header + payload as written into the frame
    std::uint8_t answerLength = 0;  // answer bytes expected in the next frame
    std::uint8_t payload[IOL_MSG_PAYLOAD] = {};
    // A chunk (code 242) uses these in place of length, answerLength and payload.
    std::uint8_t* chunkData = nullptr;
    std::uint8_t chunkCount = 0;
};

struct IolSegment;
using IolSegmentDone = void (*)(IolSegment*);

struct IolSegment : IolQueueItem {
    IolSegmentDone onComplete = nullptr;
    std::uint8_t* data = nullptr;
    std::uint16_t remaining = 0;
};

struct IolQueue {
    IolQueueItem* head = nullptr;
    IolQueueItem* tail = nullptr;
};

struct IolProcessRecord {
    std::uint8_t pin2Level = 0;
    std::uint8_t pin2Output = 0;
    std::uint8_t outputPending = 0;
    std::uint8_t* inSlot = nullptr;
    std::uint8_t* outSlot = nullptr;
    std::uint8_t inValid = 0;
    std::uint8_t inLength = 0;
    std::uint8_t outLength = 0;
    std::uint8_t inData[iolproto::kSlotSize] = {};
    std::uint8_t outData[iolproto::kSlotSize] = {};
};

// How the library reports to the application. Every member may be null (no action).
// All run on the cycle's thread inside iol_cycle, under the library lock.
struct IolHooks {
    void (*onProcessDataIn)(std::uint8_t port) = nullptr;
    void (*onIdentity)(std::uint8_t port, std::uint8_t mode, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                       const std::uint8_t* identity /* 5 bytes */) = nullptr;
    void (*onDeviceEvent)(std::uint8_t portIndex, std::uint8_t instance, std::uint8_t mode, std::uint8_t type,
                          std::uint8_t zero, std::uint8_t source, std::uint16_t code) = nullptr;
    void (*onIsduReadDone)(std::uint8_t port, std::uint8_t length, const std::uint8_t* data) = nullptr;
    void (*onIsduReadFailed)(std::uint8_t port, std::uint8_t e1, std::uint8_t e2) = nullptr;
    void (*onIsduWriteDone)(std::uint8_t port) = nullptr;
    void (*onIsduWriteFailed)(std::uint8_t port, std::uint8_t e1, std::uint8_t e2) = nullptr;
    void (*onPortConfigResult)(std::uint8_t channel, std::uint8_t result) = nullptr;
    void (*onFirmwareRevision)(std::uint8_t port, std::uint32_t value) = nullptr;
    void (*onDsCommandResult)(std::uint8_t port, std::uint8_t result) = nullptr;
    // Reports without an action in this system.
    void (*onCommand2Answer)(std::uint8_t port, std::uint8_t value) = nullptr;
    void (*onCode5Answer)(std::uint8_t port, const std::uint8_t* bytes /* 8 */) = nullptr;
    void (*onBlockUploadFailed)(std::uint8_t port, std::uint8_t status) = nullptr;
    void (*onBlockUploadDone)(std::uint8_t port, std::uint16_t size) = nullptr;
    void (*onBlockDownloadFailed)(std::uint8_t port, std::uint8_t status) = nullptr;
    void (*onChannelAnswer)(std::uint8_t channelIndex, std::uint8_t value) = nullptr;
    void (*onPortIdleEvent)(std::uint8_t port) = nullptr;
    void (*onExt128Answer)(std::uint8_t port, std::uint8_t value) = nullptr;
    void (*onExt129Failed)(std::uint8_t port) = nullptr;
    void (*onExt129Done)(std::uint8_t port) = nullptr;
    void (*onExt130Answer)(std::uint8_t port, std::uint8_t value) = nullptr;
    void (*onExt132Answer)(std::uint8_t port, const std::uint8_t* area) = nullptr;  // null: nothing received
    void (*onExt133Answer)(std::uint8_t port, std::uint32_t value) = nullptr;
    void (*onExt134Done)(std::uint8_t port) = nullptr;
    void (*onExt135Answer)(std::uint8_t port, const std::uint8_t* area) = nullptr;
    // A status-byte event that found the event ring full and was dropped (the
    // unread events are kept). Null: a line on stderr.
    void (*onEventDropped)(std::uint8_t port, std::uint8_t event) = nullptr;
};

// ---- set-up -----------------------------------------------------------------
void iol_set_hooks(const IolHooks& hooks);
// The access layer the library drives; made from the environment on first use when not set.
void iol_set_hardware(std::shared_ptr<hw::ICoprocessorHardware> hardware);
std::recursive_mutex& iol_library_mutex();

// ---- queues (each operation inside the critical-section hooks) ---------------
void iol_queue_push(IolQueue* queue, IolQueueItem* item);
void iol_queue_push_front(IolQueue* queue, IolQueueItem* item);
IolQueueItem* iol_queue_pop(IolQueue* queue);
IolQueueItem* iol_queue_move_front(IolQueue* from, IolQueue* to);
void iol_queue_take_all(IolQueue* from, IolQueue* to);
void iol_enter_critical();
void iol_leave_critical();

// ---- transport ---------------------------------------------------------------
void iol_gpio_init();
// The lines taken anew (after the co-processor was lost); false, without a
// report, when they cannot be reached.
bool iol_gpio_reopen();
void iol_set_boot0(std::uint8_t level);
void iol_set_reset(std::uint8_t level);
void iol_init();
void iol_cycle();
void iol_spi_open();
void iol_bind_process_areas();
void iol_transfer_step();
void iol_exchange_frame();
void iol_parse_port_blocks();
// Starts the frame's transfer; `in` holds the answer once iol_finish_transfer has run
// (the next cycle's transfer step runs it first).
void iol_spi_transfer(const std::uint8_t* out, std::uint8_t* in, std::size_t length);
void iol_finish_transfer();
int iol_spi_transmit(const std::uint8_t* data, std::size_t length);
int iol_spi_receive(std::uint8_t* data, std::size_t length);
int iol_spi_transmit_receive(const std::uint8_t* out, std::uint8_t* in, std::size_t length);
void iol_cs_hook(std::uint8_t level);
[[noreturn]] void iol_fatal(const char* message);

std::uint8_t iol_port_state(std::uint8_t port);
std::uint8_t iol_read_pd(std::uint8_t port, std::uint8_t* length, std::uint8_t* destination);
std::uint8_t iol_write_pd(std::uint8_t port, std::uint8_t length, const std::uint8_t* source, bool valid);
std::uint8_t iol_get_pd_lengths(std::uint8_t port, std::uint8_t* inLength, std::uint8_t* outLength);
void iol_set_pd_lengths(std::uint8_t port, std::uint8_t inLength, std::uint8_t outLength);
void iol_clear_pd_lengths(std::uint8_t port);
std::uint8_t iol_read_pin2_levels();
void iol_write_pin2_outputs(std::uint8_t mask);

// Events dropped because the ring was full (since iol_init).
std::uint32_t iol_dropped_events();

// Frame exchanges in a row that failed or brought back only 0xFF bytes (an
// absent or mute co-processor); 0 after a good one.
std::uint32_t iol_failed_exchanges();
// True when every port is in the not-ready state (frames out of step).
bool iol_all_ports_not_ready();
// Starts the link anew after the co-processor was lost: like iol_init, but an
// SPI device that cannot be opened is reported by a false result, not as fatal.
bool iol_restart();

// ---- buffers and segments ----------------------------------------------------
IolMessage* iol_alloc_msg(std::uint8_t port);            // port not in state 0
IolMessage* iol_alloc_msg_exclusive(std::uint8_t port);  // port idle; makes it busy
IolMessage* iol_alloc_msg_any(std::uint8_t port);
void iol_set_port_idle(std::uint8_t port);
bool iol_queue_receive_segment(std::uint8_t port, std::uint16_t count, std::uint8_t* buffer, IolSegmentDone onComplete);
bool iol_queue_send_segment(std::uint8_t port, std::uint16_t count, const std::uint8_t* buffer, IolSegmentDone onComplete);
bool iol_send_header_only(std::uint8_t code, std::uint8_t port);
void iol_queue_msg(std::uint8_t payloadLength, IolMessage* message);

// ---- requests ----------------------------------------------------------------
std::uint8_t iol_send_start(std::uint8_t port);                          // 0
std::uint8_t iol_fetch_pd_lengths(std::uint8_t port);                    // 1
std::uint8_t iol_send_code2(std::uint8_t port, std::uint8_t a, std::uint8_t b);  // 2
std::uint8_t iol_read_identity(std::uint8_t port);                       // 4
std::uint8_t iol_send_code5(std::uint8_t port, std::uint8_t flag);       // 5
std::uint8_t iol_fetch_device_event(std::uint8_t port);                  // 6
std::uint8_t iol_fetch_port_event(std::uint8_t port);                    // 7
std::uint8_t iol_send_code8(std::uint8_t port);                          // 8
std::uint8_t iol_isdu_read(std::uint8_t port, std::uint16_t index, std::uint8_t subindex);  // 9
std::uint8_t iol_fetch_isdu_read_result(std::uint8_t port);              // 10
std::uint8_t iol_isdu_write(std::uint8_t port, std::uint16_t index, std::uint8_t subindex, std::uint8_t length,
                            const std::uint8_t* data);                   // 11
std::uint8_t iol_fetch_isdu_write_result(std::uint8_t port);             // 12
std::uint8_t iol_abort(std::uint8_t port);                               // 13
std::uint8_t iol_block_upload(std::uint8_t port, std::uint16_t size, std::uint8_t* buffer);   // 14
std::uint8_t iol_block_download(std::uint8_t port, std::uint16_t size, std::uint8_t* buffer); // 15
std::uint8_t iol_ds_command(std::uint8_t port, std::uint8_t value);      // 17
std::uint8_t iol_send_code18(std::uint8_t port, std::uint8_t value);     // 18 (port 0..3 or 255)
std::uint8_t iol_query_channel(std::uint8_t channel);                    // 19
std::uint8_t iol_send_code20(std::uint8_t port, std::uint8_t value);     // 20
std::uint8_t iol_port_config(std::uint8_t channel, std::uint8_t length, const std::uint8_t* block);  // 21
std::uint8_t iol_fetch_port_config_result(std::uint8_t port);            // 22
std::uint8_t iol_send_ext128(std::uint8_t port, std::uint8_t value);
std::uint8_t iol_send_ext129(std::uint8_t port, std::uint32_t value, std::uint8_t count, std::uint8_t* buffer);
std::uint8_t iol_send_ext130(std::uint8_t port);
std::uint8_t iol_read_firmware_revision(std::uint8_t port);              // 131
std::uint8_t iol_send_ext132(std::uint8_t port);
std::uint8_t iol_send_ext133(std::uint8_t port);
std::uint8_t iol_send_ext134(std::uint8_t port, std::uint8_t* buffer);
std::uint8_t iol_send_ext135(std::uint8_t port);
std::uint8_t iol_send_ext136(std::uint8_t port);

// ---- dispatch (called by iol_cycle; exposed for tests) -----------------------
void iol_dispatch_answer(IolMessage* message);
bool iol_dispatch_event(std::uint8_t port, std::uint8_t event);
