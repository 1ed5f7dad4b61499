#pragma once

// The wire format between the gateway and its IO-Link master co-processor:
// frame sizes and offsets, status-byte bits, request codes and event codes.
// Both ends of the link (MasterLink and the simulated co-processor) use these
// numbers; nothing else is shared between them.

#include <cstddef>
#include <cstdint>

namespace iolproto {

inline constexpr int kPorts = 4;
inline constexpr std::size_t kMaxFrame = 320;
inline constexpr std::size_t kOutFixed = 131;           // control, two status bytes, 4 × 32 output
inline constexpr std::size_t kInFixed = 132;            // 4 status bytes, 4 × 32 input
inline constexpr std::size_t kBudget = kMaxFrame - kInFixed;  // 188 message bytes each direction
inline constexpr std::size_t kSlotSize = 32;
inline constexpr std::size_t kOutSlotOffset = 3;        // + 32 * port
inline constexpr std::size_t kInSlotOffset = 4;         // + 32 * port
inline constexpr std::size_t kHeaderSize = 4;           // code, port, length, answerLength
inline constexpr std::size_t kIsduMaxData = 232;
inline constexpr std::size_t kConfigBlockSize = 32;
inline constexpr std::size_t kPin2BlockSize = 2;
inline constexpr std::uint8_t kPadding = 0xFF;

// Outgoing control byte (offset 0).
inline constexpr std::uint8_t kCtrlToggle = 0x80;
inline constexpr std::uint8_t kCtrlHasMessages = 0x01;

// Outgoing status byte of a port pair (offset 1: ports 0/1, offset 2: ports 2/3).
inline constexpr std::uint8_t kOutEvenNewData = 0x80;
inline constexpr std::uint8_t kOutEvenValid = 0x40;
inline constexpr std::uint8_t kOutPairActive = 0x20;
inline constexpr std::uint8_t kOutEvenPin2 = 0x10;
inline constexpr std::uint8_t kOutOddNewData = 0x08;
inline constexpr std::uint8_t kOutOddValid = 0x04;
inline constexpr std::uint8_t kOutOddPin2 = 0x01;

// Incoming status byte of one port (offsets 0..3).
inline constexpr std::uint8_t kInToggle = 0x80;
inline constexpr std::uint8_t kInInvalid = 0x40;
inline constexpr std::uint8_t kInPin2Level = 0x20;
inline constexpr std::uint8_t kInNewData = 0x10;
inline constexpr std::uint8_t kInEventMask = 0x0F;
inline constexpr std::uint8_t kInOutOfStep = 0xFF;

// Segment headers in the message area.
inline constexpr std::uint8_t kSegReceive = 240;  // master asks for bytes of a co-processor segment
inline constexpr std::uint8_t kSegSend = 241;     // master sends bytes of its segment
inline constexpr std::uint8_t kChunk = 242;       // master-internal: part of a receive segment

// Request codes (answer byte counts in kAnswerLength).
namespace code {
inline constexpr std::uint8_t kStart = 0;
inline constexpr std::uint8_t kPdLengths = 1;
inline constexpr std::uint8_t kCommand2 = 2;
inline constexpr std::uint8_t kIdentity = 4;
inline constexpr std::uint8_t kCommand5 = 5;
inline constexpr std::uint8_t kDeviceEvent = 6;
inline constexpr std::uint8_t kPortEvent = 7;
inline constexpr std::uint8_t kCommand8 = 8;
inline constexpr std::uint8_t kIsduRead = 9;
inline constexpr std::uint8_t kIsduReadResult = 10;
inline constexpr std::uint8_t kIsduWrite = 11;
inline constexpr std::uint8_t kIsduWriteResult = 12;
inline constexpr std::uint8_t kAbort = 13;
inline constexpr std::uint8_t kBlockUpload = 14;
inline constexpr std::uint8_t kBlockDownload = 15;
inline constexpr std::uint8_t kDsCommand = 17;
inline constexpr std::uint8_t kCommand18 = 18;
inline constexpr std::uint8_t kChannelQuery = 19;
inline constexpr std::uint8_t kCommand20 = 20;
inline constexpr std::uint8_t kPortConfig = 21;
inline constexpr std::uint8_t kPortConfigResult = 22;
inline constexpr std::uint8_t kExt128 = 128;
inline constexpr std::uint8_t kExt129 = 129;
inline constexpr std::uint8_t kExt130 = 130;
inline constexpr std::uint8_t kFirmwareRevision = 131;
inline constexpr std::uint8_t kExt132 = 132;
inline constexpr std::uint8_t kExt133 = 133;
inline constexpr std::uint8_t kExt134 = 134;
inline constexpr std::uint8_t kExt135 = 135;
inline constexpr std::uint8_t kExt136 = 136;
}  // namespace code

// Answer bytes the co-processor returns for each request code (0: none).
constexpr std::uint8_t answerLength(std::uint8_t c) {
    switch (c) {
    case code::kStart: return 1;
    case code::kPdLengths: return 2;
    case code::kCommand2: return 1;
    case code::kIdentity: return 9;
    case code::kCommand5: return 8;
    case code::kDeviceEvent: return 5;
    case code::kPortEvent: return 5;
    case code::kIsduReadResult: return 3;
    case code::kIsduWriteResult: return 3;
    case code::kBlockUpload: return 3;
    case code::kBlockDownload: return 1;
    case code::kDsCommand: return 1;
    case code::kChannelQuery: return 2;
    case code::kPortConfigResult: return 1;
    case code::kExt128: return 1;
    case code::kExt129: return 1;
    case code::kExt130: return 1;
    case code::kFirmwareRevision: return 4;
    case code::kExt132: return 2;
    case code::kExt133: return 4;
    case code::kExt134: return 1;
    case code::kExt135: return 2;
    default: return 0;
    }
}

// Start request payload.
inline constexpr std::uint8_t kStartPayload[5] = {0x01, 0x20, 0x04, 0xA3, 0x80};

// Event codes in the low nibble of an incoming status byte.
namespace event {
inline constexpr std::uint8_t kStartup = 1;            // send the start request
inline constexpr std::uint8_t kPdLengthsChanged = 2;   // fetch process-data lengths
inline constexpr std::uint8_t kDeviceEvent = 3;        // fetch a device event report (code 6)
inline constexpr std::uint8_t kPortEvent = 4;          // fetch a port event report (code 7)
inline constexpr std::uint8_t kIsduReadDone = 5;       // fetch code 10
inline constexpr std::uint8_t kIsduWriteDone = 6;      // fetch code 12
inline constexpr std::uint8_t kBlockReady = 7;         // receive the code-14 block
inline constexpr std::uint8_t kPortIdle = 8;
inline constexpr std::uint8_t kPortConfigDone = 9;     // fetch code 22
}  // namespace event

// Device event codes reported through code 6/7 answers, as the client acts on them.
inline constexpr std::uint16_t kDeviceAppeared = 0x10;
inline constexpr std::uint16_t kDeviceGone = 0x22;
inline constexpr std::uint16_t kDsUploadRequest = 0x29;
inline constexpr std::uint16_t kDsBlockRequest = 0x34;

// Port modes (low nibble pin 4, high nibble pin 2).
inline constexpr std::uint8_t kPin4Off = 0;
inline constexpr std::uint8_t kPin4DigitalIn = 3;
inline constexpr std::uint8_t kPin4DigitalOut = 4;
inline constexpr std::uint8_t kPin4IoLink = 12;
inline constexpr std::uint8_t kPin2DigitalIn = 0x10;
inline constexpr std::uint8_t kPin2DigitalOut = 0x20;

}  // namespace iolproto
