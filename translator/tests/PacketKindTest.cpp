#include <gtest/gtest.h>

#include "PacketKind.h"

namespace {

// The translator's reading of a first byte, written out as ranges in the order the reading
// decides them; a byte takes the first row that holds it.
struct KindRange {
    int from;
    int to;
    bool lowNibbleSixOnly;
    TranslatorKind kind;
};
const KindRange EXPECTED_KINDS[] = {
    {0x16, 0x16, false, TranslatorKind::Syn},
    {0xE0, 0xE0, false, TranslatorKind::StxMore},
    {0xE1, 0xEF, false, TranslatorKind::NotStart},
    {0xF0, 0xF0, false, TranslatorKind::StxLong},
    {0xF1, 0xFF, false, TranslatorKind::StxShort},
    {0x00, 0xFF, true, TranslatorKind::Ack},
    {0x00, 0xFF, false, TranslatorKind::NotStart},
};

TranslatorKind ExpectedKind(int b) {
    for (const KindRange& r : EXPECTED_KINDS) {
        if (b < r.from || b > r.to) continue;
        if (r.lowNibbleSixOnly && (b & 0x0F) != 6) continue;
        return r.kind;
    }
    return TranslatorKind::NotStart;
}

TEST(TranslatorFirstByte, EveryByteReadsAsItsRowSays) {
    int acks = 0;
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(testing::Message() << "first byte 0x" << std::hex << b);
        const TranslatorKind kind = ClassifyTranslatorByte(static_cast<BYTE>(b));
        EXPECT_EQ(kind, ExpectedKind(b));
        EXPECT_EQ(FirstByte(static_cast<BYTE>(b)).kind, kind);
        if (kind == TranslatorKind::Ack) ++acks;
    }
    // 0x06, 0x26 .. 0xD6: every low-nibble-6 byte but 0x16 (SYN), 0xE6 and 0xF6.
    EXPECT_EQ(acks, 13);
}

TEST(TranslatorFirstByte, WhatEachKindMeansToTheStream) {
    struct Row {
        BYTE first;
        bool start;
        int lengthBytes;
        int overhead;
        bool data;
        BYTE payloadLength;  // of the packet {first, 0x09}
    };
    const Row rows[] = {
        {0x06, true, 1, 1, false, 0},  {0x96, true, 1, 1, false, 0}, {0x16, true, 1, 3, false, 0},
        {0xE0, true, 2, 3, true, 9},   {0xF0, true, 2, 3, true, 9},  {0xF6, true, 1, 2, true, 6},
        {0xFF, true, 1, 2, true, 15},  {0xE5, false, 0, 0, false, 0}, {0x41, false, 0, 0, false, 0},
        {0x00, false, 0, 0, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "first byte 0x" << std::hex << int(r.first));
        const TranslatorKind kind = ClassifyTranslatorByte(r.first);
        const BYTE packet[] = {r.first, 0x09};
        EXPECT_EQ(IsPacketStart(kind), r.start);
        EXPECT_EQ(LengthBytes(kind), r.lengthBytes);
        EXPECT_EQ(FrameOverhead(kind), r.overhead);
        EXPECT_EQ(IsDataPacket(kind), r.data);
        EXPECT_EQ(PayloadLength(kind, packet), r.payloadLength);

        // The stream's table of first bytes says the same.
        const FirstByteTraits& first = FirstByte(r.first);
        EXPECT_EQ(first.packetStart, r.start);
        EXPECT_EQ(first.lengthBytes, r.lengthBytes);
        EXPECT_EQ(first.frameOverhead, r.overhead);
        EXPECT_EQ(first.lengthInByte1 ? packet[1] : first.payloadLength, r.payloadLength);
    }
}

}  // namespace
