/*
 * Appends raw bytes to the stream and checks how they are cut into packets. Analyse skips bytes
 * that cannot begin a packet and reports through m_bReady whether a whole one lies at the read
 * position; Consume then gives that packet up, and Analyse must run again before the next is
 * looked at. The return value of Analyse is a separate matter: it turns false when an unfinished
 * packet is too long to be moved to the start of the buffer. The later tests pin down when bytes
 * are moved and when a chunk is refused.
 */
#include <gtest/gtest.h>

#include "PacketStream.h"
#include "TranslatorTestSupport.h"

namespace {

class StreamFixture : public ::testing::Test {
protected:
    bool Append(const Bytes& bytes) { return m_stream.Append(bytes.data(), static_cast<int>(bytes.size())); }
    // Readiness goes to m_bReady, while the result reports only whether the analysis went well;
    // waiting for more bytes gives true with m_bReady false.
    bool Analyse() { return m_stream.Analyse(m_bReady); }
    // Takes whole packets off the stream as GetText does, until none is ready.
    std::vector<std::pair<TranslatorKind, int>> TakeAll() {
        std::vector<std::pair<TranslatorKind, int>> packets;
        Analyse();
        while (m_bReady) {
            // Kind and size describe the current packet, so they are read before Consume moves on.
            packets.emplace_back(m_stream.CurrentKind(), m_stream.PacketSize());
            m_stream.Consume();
            Analyse();
        }
        return packets;
    }

    CPacketStream m_stream;
    bool m_bReady = false;
};

TEST_F(StreamFixture, CutsAChunkIntoItsPackets) {
    ASSERT_TRUE(Append({0x06, 0x16, 0x00, 0x00, 0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D}));
    // An ACK is one byte and a SYN three. The long form takes header, length byte, payload and
    // checksum: 1 + 1 + 3 + 1 = 6.
    const std::vector<std::pair<TranslatorKind, int>> expected = {
        {TranslatorKind::Ack, 1}, {TranslatorKind::Syn, 3}, {TranslatorKind::StxLong, 6}};
    EXPECT_EQ(TakeAll(), expected);
    EXPECT_EQ(m_stream.Fill(), 0);
}

TEST_F(StreamFixture, SkipsBytesThatCannotBeginAPacket) {
    struct Case {
        Bytes bytes;
        int packetAt;
        TranslatorKind kind;
    };
    // 0xE6 ends in a six but lies in the range 0xE1 to 0xEF, which cannot start a packet, so it is
    // skipped and not read as an ACK.
    const Case cases[] = {
        {{0xE5, 0x06}, 1, TranslatorKind::Ack},
        {{0x41, 0x26}, 1, TranslatorKind::Ack},
        {{0x00, 0x41, 0xE1, 0xEF, 0x96}, 4, TranslatorKind::Ack},
        {{0xE5, 0xF6, 1, 2, 3, 4, 5, 6, 7}, 1, TranslatorKind::StxShort},
        {{0x01, 0xE6, 0xF2, 0x71, 0x28, 0x0B}, 2, TranslatorKind::StxShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        m_stream.Reset();
        ASSERT_TRUE(Append(c.bytes));
        EXPECT_TRUE(Analyse());
        EXPECT_TRUE(m_bReady);
        EXPECT_EQ(m_stream.ReadPos(), c.packetAt);
        EXPECT_EQ(m_stream.CurrentKind(), c.kind);
        // Each case ends with its packet, so the read position plus the size must land on the fill
        // level.
        EXPECT_EQ(m_stream.ReadPos() + m_stream.PacketSize(), m_stream.Fill());
    }
}

TEST_F(StreamFixture, OnlyDroppedBytesLeaveAnEmptyReadyPacketUntilConsumed) {
    // A full buffer of them, so the search ends at the buffer's very end.
    const Bytes junk(STREAM_BUFFER_SIZE, 0x41);
    ASSERT_TRUE(Append(junk));
    EXPECT_TRUE(Analyse());
    // Ready is true though there is no packet: the size of zero tells the two apart, and the
    // caller still has to consume before the stream empties.
    EXPECT_TRUE(m_bReady);
    EXPECT_EQ(m_stream.Current(), 0u);
    EXPECT_EQ(m_stream.ReadPos(), STREAM_BUFFER_SIZE);
    EXPECT_EQ(m_stream.PacketSize(), 0);
    m_stream.Consume();
    EXPECT_TRUE(Analyse());
    EXPECT_FALSE(m_bReady);
    EXPECT_EQ(m_stream.Fill(), 0);
}

TEST_F(StreamFixture, WaitsUntilAPacketIsWhole) {
    const Bytes longPacket = LongPacket(STX, Bytes(255, 0x33));
    struct Case {
        Bytes first;
        Bytes rest;
    };
    // The splits fall before the length byte, inside the payload, inside a SYN and just before the
    // last checksum byte. An 0xF3 packet, for example, is whole at 1 + 3 + 1 = 5 bytes.
    const Case cases[] = {
        {{0xF0}, {0x03, 0x71, 0x28, 0x01, 0x0D}},
        {{0xF0, 0x03, 0x71}, {0x28, 0x01, 0x0D}},
        {{0xE0}, {0x02, 0x71, 0x28, 0x00}},
        {{0xF3, 0x71}, {0x28, 0x01, 0x00}},
        {{0x16, 0x00}, {0x00}},
        {Bytes(longPacket.begin(), longPacket.end() - 1), {longPacket.back()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.first));
        m_stream.Reset();
        ASSERT_TRUE(Append(c.first));
        EXPECT_TRUE(Analyse());
        EXPECT_FALSE(m_bReady);
        // The read position must stay on the header, or the rest of the packet would be read as a
        // new one.
        EXPECT_EQ(m_stream.ReadPos(), 0);
        ASSERT_TRUE(Append(c.rest));
        EXPECT_TRUE(Analyse());
        EXPECT_TRUE(m_bReady);
        EXPECT_EQ(m_stream.PacketSize(), static_cast<int>(c.first.size() + c.rest.size()));
    }
}

// 300 consumed one-byte packets, then `behind` bytes of a long-form packet that wants more.
TEST_F(StreamFixture, MovesAnUnfinishedPacketToTheStartOnlyWhenShort) {
    struct Case {
        int behind;
        bool result;
        bool moved;
    };
    // Up to 32 unfinished bytes are moved to the start; from 33 on they stay at position 300 and
    // Analyse returns false.
    const Case cases[] = {{20, true, true}, {32, true, true}, {33, false, false}, {40, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behind);
        m_stream.Reset();
        Bytes unfinished = {0xF0, 0xFF};
        for (int i = 2; i < c.behind; ++i) unfinished.push_back(static_cast<BYTE>(i));
        ASSERT_TRUE(Append(Concat({Bytes(300, 0x06), unfinished})));
        ASSERT_TRUE(Analyse());
        bool result = true;
        for (int i = 0; i < 300; ++i) {
            ASSERT_TRUE(m_bReady);
            m_stream.Consume();
            // Only the last of the 300 results is kept, the one where the unfinished packet comes
            // to the front.
            result = Analyse();
        }
        EXPECT_EQ(result, c.result);
        EXPECT_FALSE(m_bReady);
        EXPECT_EQ(m_stream.ReadPos(), c.moved ? 0 : 300);
        EXPECT_EQ(m_stream.Fill(), c.moved ? c.behind : 300 + c.behind);
        EXPECT_EQ(Bytes(m_stream.Buffer() + m_stream.ReadPos(), m_stream.Buffer() + m_stream.Fill()),
                  unfinished);
    }
}

TEST_F(StreamFixture, AChunkLargerThanTheBufferIsDropped) {
    EXPECT_FALSE(Append(Bytes(600, 0x06)));
    EXPECT_EQ(m_stream.Fill(), 0);
    EXPECT_TRUE(Analyse());
    EXPECT_FALSE(m_bReady);
}

TEST_F(StreamFixture, MakingRoomMovesUnconsumedBytesOnlyWhenTheChunkWouldNotFit) {
    // Forty bytes are above the limit of 32, so Analyse leaves them at 300 and the move is left to
    // MakeRoomFor.
    const Bytes unfinished = Concat({{0xF0, 0xFF}, Bytes(38, 0x44)});
    ASSERT_TRUE(Append(Concat({Bytes(300, 0x06), unfinished})));
    Analyse();
    for (int i = 0; i < 300; ++i) {
        m_stream.Consume();
        Analyse();
    }
    ASSERT_EQ(m_stream.ReadPos(), 300);

    m_stream.MakeRoomFor(STREAM_BUFFER_SIZE - 340);  // fits as it is
    EXPECT_EQ(m_stream.ReadPos(), 300);
    // The fill level is 300 + 40 = 340, so one byte beyond the free space is the smallest request
    // that forces the move.
    m_stream.MakeRoomFor(STREAM_BUFFER_SIZE - 340 + 1);
    EXPECT_EQ(m_stream.ReadPos(), 0);
    EXPECT_EQ(m_stream.Fill(), 40);
    EXPECT_EQ(Bytes(m_stream.Buffer(), m_stream.Buffer() + 40), unfinished);
    // Fills the buffer to its last byte, after which even a single byte is refused.
    EXPECT_TRUE(Append(Bytes(STREAM_BUFFER_SIZE - 40, 0x44)));
    EXPECT_FALSE(Append({0x06}));
}

}  // namespace
