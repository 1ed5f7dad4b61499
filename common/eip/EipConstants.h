#pragma once

// Numbers of the EtherNet/IP wire protocol and of the maker's IO-Link masters.
// Both the client and the simulated master include this header; it holds
// constants only, so that the simulator shares no logic with the client.

#include <array>
#include <cstdint>

namespace veltra::qevo::eip {

inline constexpr std::uint16_t kExplicitTcpPort = 44818;
inline constexpr std::uint16_t kImplicitUdpPort = 2222;
inline constexpr std::size_t kEncapsulationHeaderSize = 24;

// Encapsulation commands.
inline constexpr std::uint16_t kCmdNop = 0x0000;
inline constexpr std::uint16_t kCmdListServices = 0x0004;
inline constexpr std::uint16_t kCmdListIdentity = 0x0063;
inline constexpr std::uint16_t kCmdListInterfaces = 0x0064;
inline constexpr std::uint16_t kCmdRegisterSession = 0x0065;
inline constexpr std::uint16_t kCmdUnregisterSession = 0x0066;
inline constexpr std::uint16_t kCmdSendRRData = 0x006F;
// The maximum response delay a broadcast List Identity asks for, in milliseconds.
inline constexpr std::uint16_t kListIdentityMaxDelayMs = 1000;
inline constexpr std::uint16_t kCmdSendUnitData = 0x0070;

// Encapsulation status codes.
inline constexpr std::uint32_t kEncapSuccess = 0x0000;
inline constexpr std::uint32_t kEncapInvalidCommand = 0x0001;
inline constexpr std::uint32_t kEncapInvalidSession = 0x0064;
inline constexpr std::uint32_t kEncapInvalidLength = 0x0065;
inline constexpr std::uint32_t kEncapUnsupportedProtocol = 0x0069;

// Common packet format item types.
inline constexpr std::uint16_t kItemNullAddress = 0x0000;
inline constexpr std::uint16_t kItemListIdentity = 0x000C;
inline constexpr std::uint16_t kItemListServices = 0x0100;
inline constexpr std::uint16_t kItemConnectedAddress = 0x00A1;
inline constexpr std::uint16_t kItemConnectedData = 0x00B1;
inline constexpr std::uint16_t kItemUnconnectedData = 0x00B2;
inline constexpr std::uint16_t kItemSockaddrOtoT = 0x8000;
inline constexpr std::uint16_t kItemSockaddrTtoO = 0x8001;
inline constexpr std::uint16_t kItemSequencedAddress = 0x8002;

// CIP services.
inline constexpr std::uint8_t kServiceGetAttributesAll = 0x01;
inline constexpr std::uint8_t kServiceGetAttributeSingle = 0x0E;
inline constexpr std::uint8_t kServiceIsdu = 0x32;
inline constexpr std::uint8_t kServiceForwardClose = 0x4E;
inline constexpr std::uint8_t kServiceForwardOpen = 0x54;
inline constexpr std::uint8_t kReplyFlag = 0x80;

// CIP general status codes.
inline constexpr std::uint8_t kStatusSuccess = 0x00;
inline constexpr std::uint8_t kStatusConnectionFailure = 0x01;
inline constexpr std::uint8_t kStatusResourceUnavailable = 0x02;
inline constexpr std::uint8_t kStatusPathSegmentError = 0x04;
inline constexpr std::uint8_t kStatusPathDestinationUnknown = 0x05;
inline constexpr std::uint8_t kStatusServiceNotSupported = 0x08;
inline constexpr std::uint8_t kStatusAttributeNotSupported = 0x14;
inline constexpr std::uint8_t kStatusNotEnoughData = 0x13;
inline constexpr std::uint8_t kStatusTooMuchData = 0x15;
inline constexpr std::uint8_t kStatusObjectDoesNotExist = 0x16;

// Extended status of a refused Forward Open.
inline constexpr std::uint16_t kExtConnectionInUse = 0x0100;
inline constexpr std::uint16_t kExtInvalidOtoTSize = 0x0127;
inline constexpr std::uint16_t kExtInvalidTtoOSize = 0x0128;
inline constexpr std::uint16_t kExtInvalidConfiguration = 0x0129;
inline constexpr std::uint16_t kExtConnectionNotFound = 0x0107;

// Logical segments.
inline constexpr std::uint8_t kSegClass8 = 0x20;
inline constexpr std::uint8_t kSegClass16 = 0x21;
inline constexpr std::uint8_t kSegInstance8 = 0x24;
inline constexpr std::uint8_t kSegInstance16 = 0x25;
inline constexpr std::uint8_t kSegConnectionPoint8 = 0x2C;
inline constexpr std::uint8_t kSegConnectionPoint16 = 0x2D;
inline constexpr std::uint8_t kSegAttribute8 = 0x30;
inline constexpr std::uint8_t kSegAttribute16 = 0x31;
inline constexpr std::uint8_t kSegSimpleData = 0x80;

// CIP classes.
inline constexpr std::uint16_t kClassIdentity = 0x01;
inline constexpr std::uint16_t kClassAssembly = 0x04;
inline constexpr std::uint16_t kClassConnectionManager = 0x06;
inline constexpr std::uint16_t kClassIoLinkPort = 0x96;

// Attributes of the IO-Link port class used by the ISDU service.
inline constexpr std::uint16_t kIsduWriteAttribute = 2;
inline constexpr std::uint16_t kIsduReadAttribute = 3;

// Assembly instances of the master's I/O connection.
inline constexpr std::uint8_t kConfigurationInstance = 102;
inline constexpr std::uint8_t kOutputConnectionPoint = 101;  // originator to target
inline constexpr std::uint8_t kInputConnectionPoint = 100;   // target to originator

// I/O layout: per port 48 bytes of input after a header of one byte per port.
inline constexpr std::size_t kPortBlockSize = 48;
inline constexpr std::size_t kProcessDataSize = 32;
inline constexpr std::size_t kConfigurationBlockSize = 24;
inline constexpr std::size_t inputAssemblySize(std::size_t ports) { return 49 * ports; }
inline constexpr std::size_t outputHeaderSize(std::size_t ports) { return ports == 8 ? 6 : 2; }
inline constexpr std::size_t outputAssemblySize(std::size_t ports) {
    return outputHeaderSize(ports) + kProcessDataSize * ports;
}

// The maker's identity: its EtherNet/IP vendor id, the product code of its
// 4-port master and those of its 8-port masters.
inline constexpr std::uint16_t kVeltraVendorId = 1738;
inline constexpr std::uint16_t kFourPortProductCode = 400;
inline constexpr std::array<std::uint16_t, 10> kEightPortProductCodes = {800, 801, 802, 803, 804,
                                                                        805, 806, 807, 808, 809};

}  // namespace veltra::qevo::eip
