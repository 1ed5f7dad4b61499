#pragma once

// Encoding and decoding of the EtherNet/IP messages the client exchanges with
// an IO-Link master: encapsulation, common packet format, CIP message-router
// requests and replies, Forward Open/Close, the Identity object, List Identity,
// class-1 I/O packets and the ISDU service. Pure functions: no sockets here.
// Malformed input throws ProtocolError; callers catch it at their boundary.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltra::qevo::eip {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ByteWriter {
public:
    ByteWriter& u8(std::uint8_t value);
    ByteWriter& u16(std::uint16_t value);
    ByteWriter& u32(std::uint32_t value);
    ByteWriter& u64(std::uint64_t value);
    ByteWriter& u16be(std::uint16_t value);
    ByteWriter& u32be(std::uint32_t value);
    ByteWriter& bytes(ByteView data);
    ByteWriter& zeros(std::size_t count);
    Bytes& data() { return buffer; }
    Bytes take() { return std::move(buffer); }

private:
    Bytes buffer;
};

class ByteReader {
public:
    explicit ByteReader(ByteView data) : data(data) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    std::uint16_t u16be();
    std::uint32_t u32be();
    Bytes bytes(std::size_t count);
    void skip(std::size_t count);
    std::size_t remaining() const { return data.size() - offset; }
    ByteView rest() const { return data.subspan(offset); }

private:
    void need(std::size_t count) const;
    ByteView data;
    std::size_t offset = 0;
};

// --- Encapsulation ---------------------------------------------------------

struct EncapsulationHeader {
    std::uint16_t command = 0;
    std::uint16_t length = 0;
    std::uint32_t sessionHandle = 0;
    std::uint32_t status = 0;
    std::uint64_t senderContext = 0;
    std::uint32_t options = 0;
};

Bytes encodeEncapsulation(std::uint16_t command, std::uint32_t sessionHandle, ByteView payload,
                          std::uint64_t senderContext = 0);
EncapsulationHeader decodeEncapsulationHeader(ByteView header);

Bytes registerSessionRequest();
Bytes unregisterSessionRequest(std::uint32_t sessionHandle);
Bytes listIdentityRequest();

// --- Common packet format --------------------------------------------------

struct CpfItem {
    std::uint16_t type = 0;
    Bytes data;
};

Bytes encodeCpf(const std::vector<CpfItem>& items);
std::vector<CpfItem> decodeCpf(ByteReader& reader);
const CpfItem* findItem(const std::vector<CpfItem>& items, std::uint16_t type);

// Payload of SendRRData: interface handle 0, the time-out, then the items
// (null address, unconnected data holding the request, any extra items).
Bytes sendRRDataPayload(ByteView request, std::uint16_t timeoutSeconds, const std::vector<CpfItem>& extra = {});
// The items of a SendRRData or SendUnitData reply payload.
std::vector<CpfItem> decodeDataPayload(ByteView payload);

struct SocketAddress {
    std::uint32_t address = 0;  // host order
    std::uint16_t port = 0;
};
Bytes encodeSockaddrItem(const SocketAddress& address);
SocketAddress decodeSockaddrItem(ByteView data);

// --- CIP message router ----------------------------------------------------

// Paths of one-byte logical segments (class, instance, optional attribute).
Bytes path8(std::uint8_t classId, std::uint8_t instance, std::optional<std::uint8_t> attribute = std::nullopt);
// Paths of 16-bit logical segments, each type byte padded: 21 00 cc cc 25 00 ii ii 31 00 aa aa.
Bytes path16(std::uint16_t classId, std::uint16_t instance, std::optional<std::uint16_t> attribute = std::nullopt);

Bytes encodeMessageRequest(std::uint8_t service, ByteView path, ByteView data);

struct MessageReply {
    std::uint8_t service = 0;  // with the reply flag
    std::uint8_t generalStatus = 0;
    std::vector<std::uint16_t> additionalStatus;
    Bytes data;
};
MessageReply decodeMessageReply(ByteView reply);

// --- Identity ----------------------------------------------------------------

struct Identity {
    std::uint16_t vendorId = 0;
    std::uint16_t deviceType = 0;
    std::uint16_t productCode = 0;
    std::uint8_t majorRevision = 0;
    std::uint8_t minorRevision = 0;
    std::uint16_t status = 0;
    std::uint32_t serialNumber = 0;
    std::string productName;

    std::string revisionText() const;
};

// Instance attributes 1-7 of the Identity object, as Get_Attributes_All returns them.
Identity decodeIdentityAttributes(ByteView data);

struct ListIdentityEntry {
    std::uint16_t protocolVersion = 0;
    SocketAddress socketAddress;
    Identity identity;
    std::uint8_t state = 0;
};
// The identity items of a List Identity reply (the encapsulation payload).
std::vector<ListIdentityEntry> decodeListIdentityReply(ByteView payload);

// --- Connections -------------------------------------------------------------

struct ConnectionParameters {
    std::uint8_t priorityTimeTick = 0;
    std::uint8_t timeoutTicks = 0;
    std::uint16_t originatorVendorId = 0;
    std::uint32_t originatorSerialNumber = 0;
    std::uint8_t connectionTimeoutMultiplier = 0;
    std::uint32_t o2tRpi = 0;  // microseconds
    std::uint32_t t2oRpi = 0;
    // Connection type, priority and the size of the application data only;
    // the sequence count and the run/idle header are added on the wire.
    std::uint16_t o2tNetworkConnectionParameters = 0;
    std::uint16_t t2oNetworkConnectionParameters = 0;
    std::uint8_t transportTypeTrigger = 0;
    bool o2tRealTimeFormat = false;
    bool t2oRealTimeFormat = false;
    Bytes connectionPath;

    std::size_t o2tDataSize() const { return o2tNetworkConnectionParameters & 0x01FF; }
    std::size_t t2oDataSize() const { return t2oNetworkConnectionParameters & 0x01FF; }
};

// The I/O connection of a master with `portCount` ports: sizes, RPIs and the
// assembly path with its configuration data (a two-byte header and 24 bytes
// per port, copied only when exactly `portCount` blocks are given).
std::shared_ptr<ConnectionParameters> makeForwardOpenParameters(unsigned portCount, std::uint8_t header0,
                                                                std::uint8_t header1,
                                                                const std::vector<Bytes>& portConfigurations);

struct ConnectionIdentifiers {
    std::uint32_t o2tConnectionId = 0;  // proposal; the target chooses
    std::uint32_t t2oConnectionId = 0;
    std::uint16_t connectionSerialNumber = 0;
};

// Request data of a standard Forward Open (service 0x54).
Bytes encodeForwardOpenData(const ConnectionParameters& parameters, const ConnectionIdentifiers& ids);
// The whole message-router request, addressed to the connection manager.
Bytes encodeForwardOpenRequest(const ConnectionParameters& parameters, const ConnectionIdentifiers& ids);

struct ForwardOpenResult {
    bool accepted = false;
    std::uint8_t generalStatus = 0;
    std::uint16_t extendedStatus = 0;
    std::uint32_t o2tConnectionId = 0;
    std::uint32_t t2oConnectionId = 0;
    std::uint16_t connectionSerialNumber = 0;
    std::uint32_t o2tApi = 0;
    std::uint32_t t2oApi = 0;
};
ForwardOpenResult decodeForwardOpenReply(const MessageReply& reply);

Bytes encodeForwardCloseRequest(const ConnectionParameters& parameters, std::uint16_t connectionSerialNumber);

// --- Class-1 I/O packets -----------------------------------------------------

struct ImplicitPacket {
    std::uint32_t connectionId = 0;
    std::uint32_t encapsulationSequence = 0;
    std::uint16_t sequenceCount = 0;
    std::uint32_t runIdleHeader = 0;
    Bytes data;
};
Bytes encodeImplicitPacket(const ImplicitPacket& packet, bool withRunIdleHeader);
ImplicitPacket decodeImplicitPacket(ByteView datagram, bool withRunIdleHeader);

// --- ISDU service ------------------------------------------------------------

Bytes isduReadRequest(unsigned port, std::uint16_t index, std::uint8_t subindex);
Bytes isduWriteRequest(unsigned port, std::uint16_t index, std::uint8_t subindex, ByteView value);
// The value of a read reply whose first byte is 0 or 3; nothing otherwise.
std::optional<Bytes> isduReadValue(ByteView replyData);
// A write is accepted when the first reply byte is 0 or 2.
bool isduWriteAccepted(ByteView replyData);

Bytes identityPingRequest();
Bytes identityReadRequest();

}  // namespace veltra::qevo::eip
