#include "linkvane/core/eip/EipCodec.h"

#include "common/eip/EipConstants.h"

#include <algorithm>
#include <fmt/format.h>

namespace veltra::qevo::eip {

ByteWriter& ByteWriter::u8(std::uint8_t value) {
    buffer.push_back(value);
    return *this;
}
// The low byte goes first, so 0x1234 becomes 34 12. The wider writers are built from the narrower
// ones and inherit this order.
ByteWriter& ByteWriter::u16(std::uint16_t value) {
    return u8(static_cast<std::uint8_t>(value)).u8(static_cast<std::uint8_t>(value >> 8));
}
ByteWriter& ByteWriter::u32(std::uint32_t value) {
    return u16(static_cast<std::uint16_t>(value)).u16(static_cast<std::uint16_t>(value >> 16));
}
ByteWriter& ByteWriter::u64(std::uint64_t value) {
    return u32(static_cast<std::uint32_t>(value)).u32(static_cast<std::uint32_t>(value >> 32));
}
// High byte first, so 0x1234 becomes 12 34; the socket address items need this order.
ByteWriter& ByteWriter::u16be(std::uint16_t value) {
    return u8(static_cast<std::uint8_t>(value >> 8)).u8(static_cast<std::uint8_t>(value));
}
ByteWriter& ByteWriter::u32be(std::uint32_t value) {
    return u16be(static_cast<std::uint16_t>(value >> 16)).u16be(static_cast<std::uint16_t>(value));
}
ByteWriter& ByteWriter::bytes(ByteView data) {
    buffer.insert(buffer.end(), data.begin(), data.end());
    return *this;
}
ByteWriter& ByteWriter::zeros(std::size_t count) {
    buffer.insert(buffer.end(), count, 0);
    return *this;
}

// Called before the offset moves, so the offset never passes the end and the subtraction in
// remaining() can't wrap. Comparing with what is left also avoids a sum of offset and count that
// could overflow.
void ByteReader::need(std::size_t count) const {
    if (remaining() < count) {
        throw ProtocolError(fmt::format("message too short: {} bytes needed, {} left", count, remaining()));
    }
}
std::uint8_t ByteReader::u8() {
    need(1);
    return data[offset++];
}
std::uint16_t ByteReader::u16() {
    // The first byte is read in a statement of its own because C++ doesn't fix which operand of |
    // is evaluated first; in one expression the two bytes could change places. The wider readers
    // do the same.
    const std::uint16_t low = u8();
    return static_cast<std::uint16_t>(low | (u8() << 8));
}
std::uint32_t ByteReader::u32() {
    const std::uint32_t low = u16();
    return low | (static_cast<std::uint32_t>(u16()) << 16);
}
std::uint64_t ByteReader::u64() {
    const std::uint64_t low = u32();
    return low | (static_cast<std::uint64_t>(u32()) << 32);
}
std::uint16_t ByteReader::u16be() {
    const std::uint16_t high = u8();
    return static_cast<std::uint16_t>((high << 8) | u8());
}
std::uint32_t ByteReader::u32be() {
    const std::uint32_t high = u16be();
    return (high << 16) | u16be();
}
// Returns a copy, so the result stays valid after the buffer behind the view is gone.
Bytes ByteReader::bytes(std::size_t count) {
    need(count);
    Bytes out(data.begin() + static_cast<std::ptrdiff_t>(offset),
              data.begin() + static_cast<std::ptrdiff_t>(offset + count));
    offset += count;
    return out;
}
void ByteReader::skip(std::size_t count) {
    need(count);
    offset += count;
}

// --- Encapsulation ---------------------------------------------------------

Bytes encodeEncapsulation(std::uint16_t command, std::uint32_t sessionHandle, ByteView payload,
                          std::uint64_t senderContext) {
    // The length field has 16 bits; a longer payload would be announced with a wrapped length, and
    // the receiver would lose its place in the stream.
    if (payload.size() > 0xFFFF) {
        throw ProtocolError("encapsulation payload too long");
    }
    ByteWriter writer;
    // The header takes 24 bytes: command 2, length 2, session 4, status 4, context 8, options 4.
    // Status and options are 0 in each message built here, and the length counts the payload
    // alone.
    writer.u16(command).u16(static_cast<std::uint16_t>(payload.size())).u32(sessionHandle).u32(0).u64(senderContext).u32(0);
    writer.bytes(payload);
    return writer.take();
}

// Reads the 24 header bytes only. The caller uses length to know how many payload bytes follow.
EncapsulationHeader decodeEncapsulationHeader(ByteView header) {
    ByteReader reader(header);
    EncapsulationHeader out;
    out.command = reader.u16();
    out.length = reader.u16();
    out.sessionHandle = reader.u32();
    out.status = reader.u32();
    out.senderContext = reader.u64();
    out.options = reader.u32();
    return out;
}

Bytes registerSessionRequest() {
    ByteWriter payload;
    payload.u16(1).u16(0);  // protocol version 1, no options
    // The session handle is 0 because the target assigns one in its reply; later requests in the
    // session carry that handle.
    return encodeEncapsulation(kCmdRegisterSession, 0, payload.data());
}

Bytes unregisterSessionRequest(std::uint32_t sessionHandle) {
    return encodeEncapsulation(kCmdUnregisterSession, sessionHandle, {});
}

// Adapters delay a reply to a broadcast List Identity by a random time up to the
// maximum response delay in the first two bytes of the sender context; with 0
// there some waited almost two seconds, and were missed by the listening window.
Bytes listIdentityRequest() { return encodeEncapsulation(kCmdListIdentity, 0, {}, kListIdentityMaxDelayMs); }

// --- Common packet format --------------------------------------------------

Bytes encodeCpf(const std::vector<CpfItem>& items) {
    ByteWriter writer;
    writer.u16(static_cast<std::uint16_t>(items.size()));
    for (const auto& item : items) {
        writer.u16(item.type).u16(static_cast<std::uint16_t>(item.data.size())).bytes(item.data);
    }
    return writer.take();
}

// Takes the reader by reference and leaves it just behind the last item. A count or length that
// promises more than the buffer holds ends in a ProtocolError from the reader, not in a shortened
// list.
std::vector<CpfItem> decodeCpf(ByteReader& reader) {
    const auto count = reader.u16();
    std::vector<CpfItem> items;
    for (unsigned i = 0; i < count; ++i) {
        CpfItem item;
        item.type = reader.u16();
        item.data = reader.bytes(reader.u16());
        items.push_back(std::move(item));
    }
    return items;
}

// Gives the first match if a type occurs twice. The pointer points into the vector, so it is valid
// only while that vector lives and isn't changed.
const CpfItem* findItem(const std::vector<CpfItem>& items, std::uint16_t type) {
    const auto found = std::find_if(items.begin(), items.end(), [type](const CpfItem& i) { return i.type == type; });
    return found == items.end() ? nullptr : &*found;
}

Bytes sendRRDataPayload(ByteView request, std::uint16_t timeoutSeconds, const std::vector<CpfItem>& extra) {
    // The null address comes first and the request second; extra items must follow these two.
    std::vector<CpfItem> items{{kItemNullAddress, {}}, {kItemUnconnectedData, Bytes(request.begin(), request.end())}};
    items.insert(items.end(), extra.begin(), extra.end());
    ByteWriter writer;
    writer.u32(0).u16(timeoutSeconds).bytes(encodeCpf(items));
    return writer.take();
}

std::vector<CpfItem> decodeDataPayload(ByteView payload) {
    ByteReader reader(payload);
    reader.skip(6);  // interface handle and time-out
    return decodeCpf(reader);
}

// The item has 16 bytes in network byte order, unlike the fields around it: family 2, port 2,
// address 4 and 8 zeros.
Bytes encodeSockaddrItem(const SocketAddress& address) {
    ByteWriter writer;
    writer.u16be(2).u16be(address.port).u32be(address.address).zeros(8);  // AF_INET
    return writer.take();
}

// The family is skipped and the zeros at the end aren't read, so the result depends on bytes 2 to
// 7 alone.
SocketAddress decodeSockaddrItem(ByteView data) {
    ByteReader reader(data);
    reader.skip(2);
    SocketAddress out;
    out.port = reader.u16be();
    out.address = reader.u32be();
    return out;
}

// --- CIP message router ----------------------------------------------------

Bytes path8(std::uint8_t classId, std::uint8_t instance, std::optional<std::uint8_t> attribute) {
    ByteWriter writer;
    writer.u8(kSegClass8).u8(classId).u8(kSegInstance8).u8(instance);
    if (attribute) {
        writer.u8(kSegAttribute8).u8(*attribute);
    }
    return writer.take();
}

// The zero after each type byte aligns the 16-bit value that follows. The path has 8 bytes, or 12
// with an attribute.
Bytes path16(std::uint16_t classId, std::uint16_t instance, std::optional<std::uint16_t> attribute) {
    ByteWriter writer;
    writer.u8(kSegClass16).u8(0).u16(classId).u8(kSegInstance16).u8(0).u16(instance);
    if (attribute) {
        writer.u8(kSegAttribute16).u8(0).u16(*attribute);
    }
    return writer.take();
}

Bytes encodeMessageRequest(std::uint8_t service, ByteView path, ByteView data) {
    // The path length is sent as a count of 16-bit words in one byte, so an odd length can't be
    // expressed and 255 words, or 510 bytes, are the most.
    if (path.size() % 2 != 0 || path.size() > 510) {
        throw ProtocolError("request path must be a whole number of words");
    }
    ByteWriter writer;
    writer.u8(service).u8(static_cast<std::uint8_t>(path.size() / 2)).bytes(path).bytes(data);
    return writer.take();
}

// A reply starts with service, a reserved byte, general status and a count of extra status words;
// what is left after those words is the data. With a count of 1 the data starts at byte 6, with 0
// at byte 4. An error status doesn't throw here: the caller has to look at generalStatus.
MessageReply decodeMessageReply(ByteView reply) {
    ByteReader reader(reply);
    MessageReply out;
    out.service = reader.u8();
    if ((out.service & kReplyFlag) == 0) {
        throw ProtocolError(fmt::format("not a reply: service 0x{:02X}", out.service));
    }
    reader.skip(1);
    out.generalStatus = reader.u8();
    const auto words = reader.u8();
    for (unsigned i = 0; i < words; ++i) {
        out.additionalStatus.push_back(reader.u16());
    }
    out.data = reader.bytes(reader.remaining());
    return out;
}

// --- Identity ----------------------------------------------------------------

std::string Identity::revisionText() const { return fmt::format("{}.{}", majorRevision, minorRevision); }

namespace {

// Shared by the attribute reply and the List Identity item, which have the same fields in the same
// order. The name is preceded by a one-byte length, and the reader stops right after it, so that
// the List Identity decoder can go on with the state byte.
Identity readIdentity(ByteReader& reader) {
    Identity out;
    out.vendorId = reader.u16();
    out.deviceType = reader.u16();
    out.productCode = reader.u16();
    out.majorRevision = reader.u8();
    out.minorRevision = reader.u8();
    out.status = reader.u16();
    out.serialNumber = reader.u32();
    const auto nameLength = reader.u8();
    const auto name = reader.bytes(nameLength);
    out.productName.assign(name.begin(), name.end());
    return out;
}

}  // namespace

Identity decodeIdentityAttributes(ByteView data) {
    ByteReader reader(data);
    return readIdentity(reader);
}

std::vector<ListIdentityEntry> decodeListIdentityReply(ByteView payload) {
    ByteReader reader(payload);
    std::vector<ListIdentityEntry> entries;
    for (const auto& item : decodeCpf(reader)) {
        if (item.type != kItemListIdentity) {
            continue;
        }
        ByteReader itemReader(item.data);
        ListIdentityEntry entry;
        entry.protocolVersion = itemReader.u16();
        // Cutting out exactly 16 bytes keeps the outer reader in step, though the address decoder
        // itself reads only the first eight.
        entry.socketAddress = decodeSockaddrItem(itemReader.bytes(16));
        entry.identity = readIdentity(itemReader);
        // The state byte may be absent at the end of an item; it then counts as 0 and the entry is
        // kept.
        entry.state = itemReader.remaining() > 0 ? itemReader.u8() : 0;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// --- Connections -------------------------------------------------------------

namespace {

constexpr std::uint16_t kPointToPoint = 0x4000;
constexpr std::uint16_t kSizeMask = 0x01FF;

// Adds the bytes the transport needs to the size in the low nine bits and keeps the type and
// priority bits above. With 0x4082 and 6 extra bytes, 130 becomes 136 and the result is 0x4088. A
// sum above 511 would spill into those upper bits, hence the exception.
std::uint16_t withWireSize(std::uint16_t parameters, std::size_t extra) {
    const std::size_t size = (parameters & kSizeMask) + extra;
    if (size > kSizeMask) {
        throw ProtocolError("connection size too large for a standard Forward Open");
    }
    return static_cast<std::uint16_t>((parameters & ~kSizeMask) | size);
}

}  // namespace

std::shared_ptr<ConnectionParameters> makeForwardOpenParameters(unsigned portCount, std::uint8_t header0,
                                                                std::uint8_t header1,
                                                                const std::vector<Bytes>& portConfigurations) {
    auto parameters = std::make_shared<ConnectionParameters>();
    parameters->o2tRpi = 50000;
    parameters->t2oRpi = 50000;
    // The low nine bits are the output data size: 0x082 is 130 bytes for four ports and 0x106 is
    // 262 for eight. For another port count the size is 0, so no output data is carried.
    if (portCount == 4) {
        parameters->o2tNetworkConnectionParameters = 0x4082;
    } else if (portCount == 8) {
        parameters->o2tNetworkConnectionParameters = 0x4106;
    } else {
        parameters->o2tNetworkConnectionParameters = kPointToPoint;
    }
    parameters->t2oNetworkConnectionParameters =
        static_cast<std::uint16_t>(kPointToPoint + inputAssemblySize(portCount));
    parameters->transportTypeTrigger = 1;
    // Adds the four-byte run/idle header to the output direction only; the flag for the input
    // direction keeps its default of false.
    parameters->o2tRealTimeFormat = true;

    // Two header bytes and 24 per port: 98 bytes for four ports, 194 for eight. The sum is even
    // for each port count, which the word count in the path relies on.
    const std::size_t configurationSize = 2 + kConfigurationBlockSize * portCount;
    Bytes configuration(configurationSize, 0);
    configuration[0] = header0;
    configuration[1] = header1;
    // All or nothing: one missing block or one of the wrong size leaves the configuration of every
    // port at zero. The two header bytes are set in either case, and the caller gets no error.
    const bool complete = portConfigurations.size() == portCount &&
                          std::all_of(portConfigurations.begin(), portConfigurations.end(),
                                      [](const Bytes& block) { return block.size() == kConfigurationBlockSize; });
    if (complete) {
        for (unsigned p = 0; p < portCount; ++p) {
            std::copy(portConfigurations[p].begin(), portConfigurations[p].end(),
                      configuration.begin() + static_cast<std::ptrdiff_t>(2 + kConfigurationBlockSize * p));
        }
    }
    // The order has a meaning: configuration assembly first, then the output connection point,
    // then the input one. The last byte before the data gives its length in words, 49 for four
    // ports, so that path has 10 + 98 = 108 bytes.
    auto& path = parameters->connectionPath;
    path = {kSegClass8,
            static_cast<std::uint8_t>(kClassAssembly),
            kSegInstance8,
            kConfigurationInstance,
            kSegConnectionPoint8,
            kOutputConnectionPoint,
            kSegConnectionPoint8,
            kInputConnectionPoint,
            kSegSimpleData,
            static_cast<std::uint8_t>(configurationSize / 2)};
    path.insert(path.end(), configuration.begin(), configuration.end());
    return parameters;
}

Bytes encodeForwardOpenData(const ConnectionParameters& parameters, const ConnectionIdentifiers& ids) {
    if (parameters.connectionPath.size() % 2 != 0 || parameters.connectionPath.size() > 510) {
        throw ProtocolError("connection path must be a whole number of words");
    }
    // Both directions carry a two-byte sequence count, and four more bytes where a run/idle header
    // is used. The sums are made here, not stored in the parameters, so o2tDataSize() and
    // t2oDataSize() go on giving the application data alone and repeated encoding doesn't add the
    // bytes twice.
    const std::size_t o2tExtra = 2 + (parameters.o2tRealTimeFormat ? 4 : 0);
    const std::size_t t2oExtra = 2 + (parameters.t2oRealTimeFormat ? 4 : 0);
    ByteWriter writer;
    // The order and width of these fields are the wire format, so none may be moved. The three
    // zeros are reserved bytes, and both intervals are in microseconds.
    writer.u8(parameters.priorityTimeTick)
        .u8(parameters.timeoutTicks)
        .u32(ids.o2tConnectionId)
        .u32(ids.t2oConnectionId)
        .u16(ids.connectionSerialNumber)
        .u16(parameters.originatorVendorId)
        .u32(parameters.originatorSerialNumber)
        .u8(parameters.connectionTimeoutMultiplier)
        .zeros(3)
        .u32(parameters.o2tRpi)
        .u16(withWireSize(parameters.o2tNetworkConnectionParameters, o2tExtra))
        .u32(parameters.t2oRpi)
        .u16(withWireSize(parameters.t2oNetworkConnectionParameters, t2oExtra))
        .u8(parameters.transportTypeTrigger)
        .u8(static_cast<std::uint8_t>(parameters.connectionPath.size() / 2))
        .bytes(parameters.connectionPath);
    return writer.take();
}

Bytes encodeForwardOpenRequest(const ConnectionParameters& parameters, const ConnectionIdentifiers& ids) {
    return encodeMessageRequest(kServiceForwardOpen, path8(kClassConnectionManager, 1),
                                encodeForwardOpenData(parameters, ids));
}

// A refusal by the target is a normal result with accepted false and the two status codes, while a
// reply to another service throws. The connection fields stay 0 after a refusal.
ForwardOpenResult decodeForwardOpenReply(const MessageReply& reply) {
    ForwardOpenResult out;
    out.generalStatus = reply.generalStatus;
    // Only the first additional status word is kept; without one the extended status is 0.
    out.extendedStatus = reply.additionalStatus.empty() ? 0 : reply.additionalStatus.front();
    if (reply.service != (kServiceForwardOpen | kReplyFlag)) {
        throw ProtocolError(fmt::format("unexpected reply service 0x{:02X} to a Forward Open", reply.service));
    }
    if (reply.generalStatus != kStatusSuccess) {
        return out;
    }
    // A successful reply needs at least 24 bytes here, or the reader throws. The identifiers in it
    // replace those proposed in the request, and the two intervals are the ones the target
    // actually grants.
    ByteReader reader(reply.data);
    out.o2tConnectionId = reader.u32();
    out.t2oConnectionId = reader.u32();
    out.connectionSerialNumber = reader.u16();
    reader.skip(6);  // originator vendor and serial number
    out.o2tApi = reader.u32();
    out.t2oApi = reader.u32();
    out.accepted = true;
    return out;
}

// The connection is named by its serial number together with the originator's vendor and serial
// number, so these must equal the values of the Forward Open; the connection identifiers aren't
// sent. Unlike there, a reserved zero byte stands between the path length and the path.
Bytes encodeForwardCloseRequest(const ConnectionParameters& parameters, std::uint16_t connectionSerialNumber) {
    ByteWriter writer;
    writer.u8(parameters.priorityTimeTick)
        .u8(parameters.timeoutTicks)
        .u16(connectionSerialNumber)
        .u16(parameters.originatorVendorId)
        .u32(parameters.originatorSerialNumber)
        .u8(static_cast<std::uint8_t>(parameters.connectionPath.size() / 2))
        .u8(0)
        .bytes(parameters.connectionPath);
    return encodeMessageRequest(kServiceForwardClose, path8(kClassConnectionManager, 1), writer.data());
}

// --- Class-1 I/O packets -----------------------------------------------------

Bytes encodeImplicitPacket(const ImplicitPacket& packet, bool withRunIdleHeader) {
    ByteWriter address;
    address.u32(packet.connectionId).u32(packet.encapsulationSequence);
    ByteWriter data;
    data.u16(packet.sequenceCount);
    if (withRunIdleHeader) {
        data.u32(packet.runIdleHeader);
    }
    data.bytes(packet.data);
    return encodeCpf({{kItemSequencedAddress, address.take()}, {kItemConnectedData, data.take()}});
}

// The items are found by type, so their order doesn't matter. Nothing in the packet tells whether
// a run/idle header is there: the flag must match the format agreed for this direction, or four
// data bytes are taken for the header, or the header for data.
ImplicitPacket decodeImplicitPacket(ByteView datagram, bool withRunIdleHeader) {
    ByteReader reader(datagram);
    const auto items = decodeCpf(reader);
    const auto* address = findItem(items, kItemSequencedAddress);
    const auto* data = findItem(items, kItemConnectedData);
    if (!address || !data) {
        throw ProtocolError("I/O packet without sequenced address or connected data item");
    }
    ImplicitPacket out;
    ByteReader addressReader(address->data);
    out.connectionId = addressReader.u32();
    out.encapsulationSequence = addressReader.u32();
    ByteReader dataReader(data->data);
    out.sequenceCount = dataReader.u16();
    if (withRunIdleHeader) {
        out.runIdleHeader = dataReader.u32();
    }
    out.data = dataReader.bytes(dataReader.remaining());
    return out;
}

// --- ISDU service ------------------------------------------------------------

Bytes isduReadRequest(unsigned port, std::uint16_t index, std::uint8_t subindex) {
    ByteWriter data;
    data.u16(index).u8(subindex);
    return encodeMessageRequest(
        kServiceIsdu, path16(kClassIoLinkPort, static_cast<std::uint16_t>(port + 1), kIsduReadAttribute), data.data());
}

// Differs from the read request in the attribute and in the value, which is appended without a
// length: it reaches to the end of the request.
Bytes isduWriteRequest(unsigned port, std::uint16_t index, std::uint8_t subindex, ByteView value) {
    ByteWriter data;
    data.u16(index).u8(subindex).bytes(value);
    return encodeMessageRequest(
        kServiceIsdu, path16(kClassIoLinkPort, static_cast<std::uint16_t>(port + 1), kIsduWriteAttribute), data.data());
}

// The first byte is a result code and is cut off. A good code with nothing behind it gives an
// empty value, which differs from the nullopt of a failed read.
std::optional<Bytes> isduReadValue(ByteView replyData) {
    if (replyData.empty() || (replyData[0] != 0 && replyData[0] != 3)) {
        return std::nullopt;
    }
    return Bytes(replyData.begin() + 1, replyData.end());
}

// Emptiness is tested first, since looking at byte 0 of an empty view is undefined; an empty reply
// counts as refused.
bool isduWriteAccepted(ByteView replyData) { return !replyData.empty() && (replyData[0] == 0 || replyData[0] == 2); }

// Asks for a single attribute of identity instance 1, which keeps the answer short when only a
// sign of life is needed.
Bytes identityPingRequest() {
    return encodeMessageRequest(kServiceGetAttributeSingle, path16(kClassIdentity, 1, 1), {});
}

// Asks for all attributes at once; the data of the reply is what decodeIdentityAttributes takes.
Bytes identityReadRequest() {
    return encodeMessageRequest(kServiceGetAttributesAll, path8(static_cast<std::uint8_t>(kClassIdentity), 1), {});
}

}  // namespace veltra::qevo::eip
