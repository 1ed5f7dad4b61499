/*
 * Pins the EIP codec to exact bytes without any network. Encoders are compared with literal hex
 * strings, and decoders are fed such strings, including truncated and refused replies that must
 * throw or report failure. Numbers on the wire are little-endian except in the socket address,
 * which is big-endian. A changed literal therefore means a changed wire format, not just a changed
 * implementation.
 */
#include "linkvane/core/eip/EipCodec.h"
#include "common/eip/EipConstants.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace veltra::qevo::eip;

namespace {

// Splits at white space of any width, so the double spaces in the literals only group fields for
// the reader. A token that is not hexadecimal makes std::stoul throw and fails the test.
Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(EipEncapsulation, SessionAndListIdentityRequestsAreByteExact) {
    // The header is 24 bytes and its length field, 04 00, counts only what follows: protocol
    // version 1 and zero option flags. Unregistering carries no data, so its length is 0 and the
    // session handle stands in bytes 4 to 7.
    EXPECT_EQ(registerSessionRequest(), hex("65 00 04 00  00 00 00 00  00 00 00 00  00 00 00 00 00 00 00 00  "
                                            "00 00 00 00  01 00 00 00"));
    EXPECT_EQ(unregisterSessionRequest(0x01020304),
              hex("66 00 00 00  04 03 02 01  00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00"));
}

TEST(EipEncapsulation, ListIdentityAsksForAtMostOneSecondOfResponseDelay) {
    // The maximum response delay (1000 ms, little-endian) leads the sender context: adapters that
    // delay their reply at random stay within the two-second listening window.
    EXPECT_EQ(listIdentityRequest(), hex("63 00 00 00  00 00 00 00  00 00 00 00  E8 03 00 00 00 00 00 00  00 00 00 00"));
}

TEST(EipEncapsulation, IsduReadTravelsInSendRRData) {
    const auto request = isduReadRequest(0, 16, 0);
    // Service 0x32, 6 words of path: class 0x96, instance port+1, attribute 3 as 16-bit segments.
    EXPECT_EQ(request, hex("32 06  21 00 96 00  25 00 01 00  31 00 03 00  10 00 00"));
    const auto packet =
        encodeEncapsulation(kCmdSendRRData, 0x01020304, sendRRDataPayload(request, 5), 0x0807060504030201ULL);
    // The length 0x21 is 33: 16 bytes of handle, timeout, item count and item headers, plus the 17
    // bytes (0x11) of the request. The null address item comes before the data item.
    EXPECT_EQ(packet, concat(hex("6F 00 21 00  04 03 02 01  00 00 00 00  01 02 03 04 05 06 07 08  00 00 00 00  "
                                 "00 00 00 00  05 00  02 00  00 00 00 00  B2 00 11 00"),
                             request));
    // Ports count from 0 and instances from 1, so port 7 becomes instance 8. The index follows the
    // path low byte first, then the subindex.
    EXPECT_EQ(isduReadRequest(7, 0x1234, 0xFF), hex("32 06  21 00 96 00  25 00 08 00  31 00 03 00  34 12 FF"));
    // A write differs from a read in attribute 2 instead of 3 and in the value appended after the
    // subindex.
    EXPECT_EQ(isduWriteRequest(1, 80, 0, hex("01")), hex("32 06  21 00 96 00  25 00 02 00  31 00 02 00  50 00 00 01"));
    EXPECT_EQ(identityPingRequest(), hex("0E 06  21 00 01 00  25 00 01 00  31 00 01 00"));
}

TEST(EipForwardOpen, FourPortRequestIsByteExact) {
    const auto parameters = makeForwardOpenParameters(4, 0x00, 0x55, Bytes(4, 0) == Bytes{} ? std::vector<Bytes>{}
                                                                                                : std::vector<Bytes>(4, Bytes(24, 0)));
    // In order: the O->T id, left 0 for the target to assign, the T->O id and the connection
    // serial number.
    ConnectionIdentifiers ids{0, 0x11223344, 0x5566};
    const auto request = encodeForwardOpenRequest(*parameters, ids);
    // 88 40 is 0x4088, whose size part 136 is 130 data bytes + 2 for the sequence count + 4 for
    // the run/idle header. C6 40 holds 198, which is 196 + 2. The path size 0x36 is 54 words: 8
    // bytes of segments, 2 of data header and 98 of configuration.
    const auto expected = concat(hex("54 02 20 06 24 01  "
                                     "00 00  00 00 00 00  44 33 22 11  66 55  00 00  00 00 00 00  00  00 00 00  "
                                     "50 C3 00 00  88 40  50 C3 00 00  C6 40  01  36  "
                                     "20 04 24 66 2C 65 2C 64  80 31  00 55"),
                                 Bytes(96, 0));
    EXPECT_EQ(request, expected);
    EXPECT_EQ(parameters->o2tDataSize(), 130u);
    EXPECT_EQ(parameters->t2oDataSize(), 196u);
}

TEST(EipForwardOpen, EightPortRequestCarriesConfigurationBlocks) {
    std::vector<Bytes> blocks;
    for (int p = 0; p < 8; ++p) {
        // Each block is filled with its port number counted from 1, so a swapped or shifted block
        // shows up below.
        blocks.push_back(Bytes(24, static_cast<std::uint8_t>(p + 1)));
    }
    const auto parameters = makeForwardOpenParameters(8, 0x55, 0x55, blocks);
    const auto data = encodeForwardOpenData(*parameters, {0, 1, 2});
    ByteReader reader(data);
    // Skips to the O->T connection parameters: 22 bytes of timing, ids, serial numbers, multiplier
    // and reserved bytes, then the 4-byte interval. This data starts after the service and request
    // path that the full request has in front.
    reader.skip(26);
    EXPECT_EQ(reader.u16(), 0x410C);  // 262 + sequence count + run/idle header
    reader.skip(4);
    EXPECT_EQ(reader.u16(), 0x418A);  // 392 + sequence count
    EXPECT_EQ(reader.u8(), 1);
    EXPECT_EQ(reader.u8(), 102);  // 4 words of segments, 1 of the data header, 97 of data
    EXPECT_EQ(reader.bytes(12), hex("20 04 24 66 2C 65 2C 64 80 61 55 55"));
    EXPECT_EQ(reader.bytes(24), Bytes(24, 1));
    // Passes over blocks 2 to 7; checking the first and last and the empty remainder fixes order
    // and length.
    reader.skip(24 * 6);
    EXPECT_EQ(reader.bytes(24), Bytes(24, 8));
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(EipForwardOpen, IncompleteConfigurationKeepsTheLengthAndZeros) {
    // Three blocks for four ports: the path keeps its full length, but the blocks that were given
    // are not used and all 96 bytes stay zero. The comparison starts at 12, behind 10 bytes of
    // segments and header and 2 leading configuration bytes.
    const auto parameters = makeForwardOpenParameters(4, 0x00, 0x55, {Bytes(24, 9), Bytes(24, 9), Bytes(24, 9)});
    ASSERT_EQ(parameters->connectionPath.size(), 10u + 98u);
    EXPECT_EQ(Bytes(parameters->connectionPath.begin() + 12, parameters->connectionPath.end()), Bytes(96, 0));
    // For three ports the T->O size is 3 * 49 = 147 with nothing added for a sequence count, and
    // the O->T size is 0.
    const auto odd = makeForwardOpenParameters(3, 0, 0, {});
    EXPECT_EQ(odd->o2tNetworkConnectionParameters, 0x4000);
    EXPECT_EQ(odd->t2oNetworkConnectionParameters, 0x4000 + 147);
}

TEST(EipForwardOpen, RepliesAreParsedIncludingRefusals) {
    // 0xD4 is the request service 0x54 with the reply bit 0x80 set. The two intervals differ, so
    // mixing them up would be noticed.
    const auto accepted = decodeForwardOpenReply(decodeMessageReply(
        hex("D4 00 00 00  01 00 00 00  44 33 22 11  66 55  00 00  00 00 00 00  50 C3 00 00  60 EA 00 00  00 00")));
    EXPECT_TRUE(accepted.accepted);
    EXPECT_EQ(accepted.o2tConnectionId, 1u);
    EXPECT_EQ(accepted.t2oConnectionId, 0x11223344u);
    EXPECT_EQ(accepted.connectionSerialNumber, 0x5566);
    EXPECT_EQ(accepted.o2tApi, 50000u);
    EXPECT_EQ(accepted.t2oApi, 60000u);

    // The byte after the general status counts 16-bit words of extended status: one word here, 00
    // 01, read as 0x0100.
    const auto refused = decodeForwardOpenReply(decodeMessageReply(hex("D4 00 01 01 00 01  66 55 00 00 00 00 00 00 00 00")));
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.generalStatus, kStatusConnectionFailure);
    EXPECT_EQ(refused.extendedStatus, kExtConnectionInUse);

    // A success status with too little data, and a reply to another service (0xCE answers Forward
    // Close), are errors rather than refusals.
    EXPECT_THROW(decodeForwardOpenReply(decodeMessageReply(hex("D4 00 00 00 01 02"))), ProtocolError);
    EXPECT_THROW(decodeForwardOpenReply(decodeMessageReply(hex("CE 00 00 00"))), ProtocolError);
}

TEST(EipForwardOpen, ForwardCloseNamesTheConnection) {
    const auto parameters = makeForwardOpenParameters(4, 0x00, 0x55, {});
    const auto request = encodeForwardCloseRequest(*parameters, 0x5566);
    // Unlike Forward Open, the path size 0x36 is followed by a reserved zero byte before the path.
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 18),
              hex("4E 02 20 06 24 01  00 00  66 55  00 00  00 00 00 00  36 00"));
    EXPECT_EQ(request.size(), 18u + parameters->connectionPath.size());
}

TEST(EipMessageReply, StatusAndDataAreSeparated) {
    struct Case {
        const char* bytes;
        std::uint8_t status;
        std::size_t additional;
        Bytes data;
    };
    // The fourth byte gives the number of 16-bit additional status words, and data starts behind
    // them: in the last case 01 takes 34 12 as status and leaves 07.
    const Case cases[] = {
        {"B2 00 00 00 00 41 42", 0, 0, hex("00 41 42")},
        {"B2 00 02 00", kStatusResourceUnavailable, 0, {}},
        {"B2 00 1F 01 34 12 07", 0x1F, 1, hex("07")},
    };
    for (const auto& c : cases) {
        const auto reply = decodeMessageReply(hex(c.bytes));
        EXPECT_EQ(reply.generalStatus, c.status) << c.bytes;
        EXPECT_EQ(reply.additionalStatus.size(), c.additional) << c.bytes;
        EXPECT_EQ(reply.data, c.data) << c.bytes;
    }
    EXPECT_THROW(decodeMessageReply(hex("32 00 00 00")), ProtocolError);  // a request, not a reply
    EXPECT_THROW(decodeMessageReply(hex("B2 00 00 02 01")), ProtocolError);  // truncated additional status
    EXPECT_THROW(decodeMessageReply(hex("B2")), ProtocolError);
}

TEST(EipIsdu, ReplyRulesOfReadsAndWrites) {
    EXPECT_EQ(isduReadValue(hex("00 41 42")), hex("41 42"));
    EXPECT_EQ(isduReadValue(hex("03 07")), hex("07"));
    // An empty value is a successful read and must stay distinct from the missing result of a
    // refused one.
    EXPECT_EQ(isduReadValue(hex("00")), Bytes{});
    EXPECT_FALSE(isduReadValue(hex("01 41")));
    EXPECT_FALSE(isduReadValue(Bytes{}));
    EXPECT_TRUE(isduWriteAccepted(hex("00")));
    EXPECT_TRUE(isduWriteAccepted(hex("02")));
    // The leading byte is judged per service: 03 is accepted for a read but not for a write, and
    // an empty reply fails both.
    EXPECT_FALSE(isduWriteAccepted(hex("03")));
    EXPECT_FALSE(isduWriteAccepted(Bytes{}));
}

TEST(EipIdentity, AttributesAndListIdentityRepliesAreDecoded) {
    // Each field is little-endian, revision 02 05 reads as 2.5, and the name is preceded by its
    // length, 05.
    const auto attributes = hex("CA 06  0C 00  90 01  02 05  30 00  78 56 34 12  05 4D 41 53 54 52");
    const auto identity = decodeIdentityAttributes(attributes);
    EXPECT_EQ(identity.vendorId, kVeltraVendorId);
    EXPECT_EQ(identity.deviceType, 12);
    EXPECT_EQ(identity.productCode, kFourPortProductCode);
    EXPECT_EQ(identity.revisionText(), "2.5");
    EXPECT_EQ(identity.status, 0x30);
    EXPECT_EQ(identity.serialNumber, 0x12345678u);
    EXPECT_EQ(identity.productName, "MASTR");

    // The item wraps the attributes between a version with a socket address and a final state
    // byte. The address is big-endian: AF 12 is port 44818 and 7F 00 00 02 is 127.0.0.2.
    const auto item = concat(concat(hex("01 00  00 02 AF 12 7F 00 00 02 00 00 00 00 00 00 00 00"), attributes), hex("03"));
    ByteWriter payload;
    payload.u16(1).u16(kItemListIdentity).u16(static_cast<std::uint16_t>(item.size())).bytes(item);
    const auto entries = decodeListIdentityReply(payload.data());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].socketAddress.port, kExplicitTcpPort);
    EXPECT_EQ(entries[0].socketAddress.address, 0x7F000002u);
    EXPECT_EQ(entries[0].identity.productName, "MASTR");
    EXPECT_EQ(entries[0].state, 3);

    // The name claims 9 characters but only one follows.
    EXPECT_THROW(decodeIdentityAttributes(hex("CA 06 0C 00 90 01 02 05 30 00 78 56 34 12 09 4D")), ProtocolError);
}

TEST(EipImplicit, IoPacketsCarrySequenceCountsAndRunIdle) {
    ImplicitPacket packet{0x11223344, 7, 3, 1, hex("AA BB")};
    const auto datagram = encodeImplicitPacket(packet, true);
    // The address item carries the id and the 32-bit sequence. The data item's length of 8 covers
    // the 16-bit count, the 4-byte run/idle header and 2 data bytes.
    EXPECT_EQ(datagram, hex("02 00  02 80 08 00 44 33 22 11 07 00 00 00  B1 00 08 00 03 00 01 00 00 00 AA BB"));
    const auto decoded = decodeImplicitPacket(datagram, true);
    EXPECT_EQ(decoded.connectionId, 0x11223344u);
    EXPECT_EQ(decoded.encapsulationSequence, 7u);
    EXPECT_EQ(decoded.sequenceCount, 3);
    EXPECT_EQ(decoded.runIdleHeader, 1u);
    EXPECT_EQ(decoded.data, hex("AA BB"));
    // Both sides must agree on the header flag, since the datagram does not say whether the 4
    // bytes are there; without it, data follows the count directly.
    const auto input = decodeImplicitPacket(encodeImplicitPacket({5, 1, 2, 0, hex("01 02 03")}, false), false);
    EXPECT_EQ(input.data, hex("01 02 03"));
    // Connected data without an address item cannot be assigned to a connection and is rejected.
    EXPECT_THROW(decodeImplicitPacket(hex("01 00 B1 00 02 00 01 00"), false), ProtocolError);
}
