/*
 * Checks the pure packet functions of the link layer on bytes in memory, with no device or thread
 * involved. A first byte is classified by two readers that do not agree everywhere, then turned
 * into a frame that tells where the data starts and how long it is, and the length check compares
 * that frame with the bytes received. On the sending side the packet builder is tested together
 * with the checksum it relies on. The tests share nothing but constant tables, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <vector>

#include "linklayer/PacketFormat.h"

namespace {

// The first-byte table of the link, one row per range, as the two readers read it.
struct FirstByteRow {
    // Both ends belong to the row.
    int from;
    int to;
    bool lowNibbleSixOnly;  // the row covers only bytes whose low four bits are 6
    ReceivedKind receive;
    TranslatorKind translator;
};

// The ranges do not overlap, so row order does not matter. The readers differ in places: 0x96 is a
// short packet to one and an acknowledgement to the other, and 0xE1 to 0xEF are long packets or no
// start at all.
const FirstByteRow kFirstByteTable[] = {
    {0x06, 0x06, false, ReceivedKind::Ack, TranslatorKind::Ack},
    {0x86, 0x86, false, ReceivedKind::Ack, TranslatorKind::Ack},
    {0x16, 0x16, false, ReceivedKind::Syn, TranslatorKind::Syn},
    {0x26, 0x76, true, ReceivedKind::ShortForm, TranslatorKind::Ack},
    {0x96, 0xD6, true, ReceivedKind::ShortForm, TranslatorKind::Ack},
    {0xE0, 0xE0, false, ReceivedKind::LongForm, TranslatorKind::StxMore},
    {0xE1, 0xEF, false, ReceivedKind::LongForm, TranslatorKind::NotStart},
    {0xF0, 0xF0, false, ReceivedKind::LongForm, TranslatorKind::StxLong},
    {0xF1, 0xFF, false, ReceivedKind::ShortForm, TranslatorKind::StxShort},
};

// Gives null for a byte no row covers, such as 0x27, which lies within 0x26 to 0x76 but ends in 7.
const FirstByteRow* RowFor(int b) {
    for (const FirstByteRow& row : kFirstByteTable) {
        if (b < row.from || b > row.to) continue;
        if (row.lowNibbleSixOnly && (b & 0x0F) != 6) continue;
        return &row;
    }
    return nullptr;  // "every other value"
}

TEST(FirstByte, BothReadersFollowTheTableForAll256Bytes) {
    // The counter is an int because a BYTE would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        const FirstByteRow* row = RowFor(b);
        const ReceivedKind receive = row ? row->receive : ReceivedKind::ShortForm;
        const TranslatorKind translator = row ? row->translator : TranslatorKind::NotStart;
        EXPECT_EQ(static_cast<int>(ClassifyReceivedByte(BYTE(b))), static_cast<int>(receive)) << "byte " << b;
        EXPECT_EQ(static_cast<int>(ClassifyTranslatorByte(BYTE(b))), static_cast<int>(translator)) << "byte " << b;
    }
}

// 0xF2 & 0x0F = 2 data bytes, and STX_Len adds 2 for the start and checksum bytes, which makes the
// 4 bytes given.
TEST(FirstByte, ShortFormLengthIsTheLowFourBits) {
    const BYTE packet96[] = {0x96};
    EXPECT_EQ(ReceivedDataFrame(packet96, 1).msgLen, 6);
    const BYTE packetF2[] = {0xF2, 0x71, 0x28, 0x0B};
    const DataPacketFrame frame = ReceivedDataFrame(packetF2, 4);
    EXPECT_EQ(frame.msgLen, 2);
    EXPECT_EQ(frame.maxMsgLen, 15);
    EXPECT_EQ(frame.STX_Len, 2);
    EXPECT_EQ(frame.dataOffset, 1);
}

TEST(Checksum, SumModulo256) {
    const BYTE bytes[] = {0xF0, 0x03, 0x71, 0x28, 0x01};
    // The sum is 0x18D, of which the low byte 0x8D remains.
    EXPECT_EQ(PacketChecksum(bytes, 5), 0x8D);
    const BYTE wrap[] = {0xFF, 0x02};
    EXPECT_EQ(PacketChecksum(wrap, 2), 0x01);
    EXPECT_EQ(PacketChecksum(bytes, 0), 0);
}

// The builder writes the high type byte 0x71 itself; 0x28 comes in as the first data byte. The
// length 3 counts the type byte and two data bytes. The checksum 0x8D loses its top bit, giving
// 0x0D, and the sequence bit takes that place.
TEST(BuildDataPacket, TypeBytePayloadAndSequenceBit) {
    const BYTE data[] = {0x28, 0x01};
    struct Case {
        BYTE sequenceBit;
        std::vector<BYTE> expected;
    } cases[] = {
        {0x00, {0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D}},
        {0x80, {0xF0, 0x03, 0x71, 0x28, 0x01, 0x8D}},
    };
    for (const Case& c : cases) {
        BYTE buffer[MAX_PACKET_SIZE];
        const unsigned length = BuildDataPacket(buffer, STX, 0x7128, data, 2, c.sequenceBit);
        EXPECT_EQ(std::vector<BYTE>(buffer, buffer + length), c.expected);
    }
}

// 254 data bytes and the type byte make 255, the most a length byte can hold.
TEST(BuildDataPacket, FullPacketIs258BytesWithLengthByteFF) {
    std::vector<BYTE> data(MAX_PACKET_DATA, 0xAB);
    BYTE buffer[MAX_PACKET_SIZE];
    const unsigned length = BuildDataPacket(buffer, STX_M, 0x1234, data.data(), MAX_PACKET_DATA, 0x80);
    EXPECT_EQ(length, MAX_PACKET_SIZE);
    EXPECT_EQ(buffer[0], STX_M);
    EXPECT_EQ(buffer[1], 0xFF);
    EXPECT_EQ(buffer[2], 0x12);
    EXPECT_EQ(buffer[257] & SEQUENCE_BIT, 0x80);
    // The checksum covers the 257 bytes before it, and seven bits of it survive next to the
    // sequence bit.
    EXPECT_EQ(buffer[257] & 0x7F, PacketChecksum(buffer, 257) & 0x7F);
}

// An unknown code gives an empty string and not null, which EXPECT_STREQ tells apart.
TEST(LinkErrorName, NamesTheCodesAndNothingElse) {
    EXPECT_STREQ(LinkErrorName(0x10), L"DATA_LEN_ERROR");
    EXPECT_STREQ(LinkErrorName(0x40), L"SEQUENCE_NO_ERROR");
    EXPECT_STREQ(LinkErrorName(0x00), L"IncompleteReceive_E");
    EXPECT_STREQ(LinkErrorName(0x80), L"COMM_FAIL");
    EXPECT_STREQ(LinkErrorName(0x03), L"");
    EXPECT_STREQ(LinkErrorName(PACKET_OK), L"");
}

// A long packet must have its length byte plus 3 bytes, a short one its low four bits plus 2:
// length 4 needs 7 bytes, so 8 are refused. Length 0 is refused although its 3 bytes add up. The
// checksum is not looked at, as the 0xE7 packet ending in 0x00 passes.
TEST(LengthCheck, RejectsWhatDoesNotMatchItsFrame) {
    struct Case {
        std::vector<BYTE> packet;
        BYTE expected;
    } cases[] = {
        {{0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D}, PACKET_OK},
        {{0xF3, 0x12, 0x34, 0x05, 0x3E}, PACKET_OK},
        {{0xF3, 0x12, 0x34, 0x05}, DATA_LEN_ERROR},                          // one byte short
        {{0xF0, 0x04, 0x71, 0x28, 0x01, 0x0D, 0x00, 0x00}, DATA_LEN_ERROR},  // length 4, total 8
        {{0xF0, 0x00, 0x0D}, DATA_LEN_ERROR},                                // length byte 0
        {{0xF0}, DATA_LEN_ERROR},                                            // shorter than its frame
        {{0xE7, 0x02, 0x12, 0x34, 0x00}, PACKET_OK},                         // 0xE7 is long form
    };
    for (const Case& c : cases) {
        const DataPacketFrame frame = ReceivedDataFrame(c.packet.data(), DWORD(c.packet.size()));
        EXPECT_EQ(CheckDataPacketLength(frame, DWORD(c.packet.size())), c.expected)
            << "packet of " << c.packet.size() << " bytes, first 0x" << std::hex << int(c.packet[0]);
    }
}

}  // namespace
