// The serial driver's stream parser: packets out of a byte stream cut anywhere, garbage
// skipped and counted, a start whose rest never comes given up after the gap.

#include "LinePacketParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace linkdriver_tests {
namespace {

using linkdriver::detail::LinePacketKind;
using linkdriver::detail::LinePacketParser;
using Bytes = std::vector<BYTE>;
using Clock = LinePacketParser::Clock;

// Frames a packet by hand, so the expected bytes do not depend on the link layer's own builder.
// The payload must fit the one length byte, so 255 is the most. For (0xF0, 3, 0x80) the payload is
// 1, 14, 27, the sum 285 = 0x11D, and the last byte 0x1D | 0x80 = 0x9D.
Bytes LongPacket(BYTE header, size_t payload, BYTE bit) {
    Bytes packet = {header, static_cast<BYTE>(payload)};
    for (size_t i = 0; i < payload; ++i) packet.push_back(static_cast<BYTE>(i * 13 + 1));
    unsigned sum = 0;
    for (BYTE b : packet) sum += b;
    packet.push_back(static_cast<BYTE>((sum & 0x7F) | bit));
    return packet;
}

// Copies in as many pieces as the parser's free space demands. The loop ends only if FreeSpace
// keeps offering room, since a room of 0 would make no progress.
void Feed(LinePacketParser& parser, const Bytes& bytes, Clock::time_point now) {
    size_t done = 0;
    while (done < bytes.size()) {
        size_t room = 0;
        BYTE* space = parser.FreeSpace(&room);
        const size_t n = std::min(room, bytes.size() - done);
        std::memcpy(space, bytes.data() + done, n);
        parser.Commit(n, now);
        done += n;
    }
}

// Takes packets until the parser has no complete one left. The caller supplies the time, so a test
// can let the gap pass without sleeping.
std::vector<Bytes> Drain(LinePacketParser& parser, Clock::time_point now) {
    std::vector<Bytes> packets;
    BYTE out[LinePacketParser::kMaxPacket];
    size_t length = 0;
    LinePacketKind kind;
    while (parser.Next(out, &length, &kind, now)) packets.emplace_back(out, out + length);
    return packets;
}

TEST(LinePacketParser, EveryKindOfPacketSurvivesASplitAtEveryPosition) {
    // The short form 0xF2 has its payload length, 2, in the low bits of the header. Its checksum
    // is 0xF2 + 0x71 + 0x28 = 0x18B, and the lower seven bits are 0x0B.
    const std::vector<Bytes> packets = {{0x86},
                                        {0x16, 0x00, 0x00},
                                        {0xF2, 0x71, 0x28, 0x0B},
                                        LongPacket(0xE0, 255, 0x80),
                                        LongPacket(0xF0, 3, 0x00),
                                        {0x06}};
    Bytes stream;
    for (const Bytes& packet : packets) stream.insert(stream.end(), packet.begin(), packet.end());
    const Clock::time_point now = Clock::now();
    // The stream is 1 + 3 + 4 + 258 + 6 + 1 = 273 bytes long. Both ends are included as cuts, so
    // one half may be empty.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        LinePacketParser parser;
        Feed(parser, Bytes(stream.begin(), stream.begin() + long(cut)), now);
        // Draining between the halves makes the parser look at the incomplete packet and keep it.
        // Both halves carry the same time, so no gap can expire.
        std::vector<Bytes> got = Drain(parser, now);
        Feed(parser, Bytes(stream.begin() + long(cut), stream.end()), now);
        for (Bytes& packet : Drain(parser, now)) got.push_back(std::move(packet));
        EXPECT_EQ(got, packets);
        EXPECT_EQ(parser.Counters().garbageBytes, 0u);
    }
}

TEST(LinePacketParser, GarbageAndDamagedPacketsAreSkippedAndCounted) {
    const Bytes good = LongPacket(0xF0, 3, 0x80);
    Bytes damaged = good;
    // Changes the second payload byte from 0x0E to 0x0F. The sum moves by one, and the checksum
    // 0x1D no longer fits.
    damaged[3] ^= 0x01;
    struct Case {
        const char* what;
        Bytes before;
        unsigned garbage;
        unsigned badSums;
    };
    const Case cases[] = {
        {"bytes that start nothing", {0x00, 0x41, 0x7F, 0xD3}, 4, 0},
        {"a zero length byte", {0xF0, 0x00}, 2, 0},
        {"a wrong checksum", damaged, unsigned(damaged.size()), 1},
    };
    const Clock::time_point now = Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinePacketParser parser;
        Bytes stream = c.before;
        // The good packet follows without a pause, so a parser that skipped too much would lose
        // it.
        stream.insert(stream.end(), good.begin(), good.end());
        Feed(parser, stream, now);
        const std::vector<Bytes> got = Drain(parser, now);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], good);
        EXPECT_EQ(parser.Counters().garbageBytes, c.garbage);
        EXPECT_EQ(parser.Counters().badChecksums, c.badSums);
    }
}

TEST(LinePacketParser, AStartWhoseRestNeverComesIsGivenUpAfterTheGap) {
    LinePacketParser parser;
    const Clock::time_point then = Clock::now();
    // A length byte that promises 200 bytes, then an ACK, then silence.
    Feed(parser, {0xF0, 0xC8, 0x11, 0x86}, then);
    // The ACK is held back as well, because until the gap has passed 0x86 could be one of the 200
    // promised bytes.
    EXPECT_TRUE(Drain(parser, then).empty());
    EXPECT_TRUE(parser.HasFragment());
    // Once the start is given up, the bytes behind it are scanned again: 0xF0, 0xC8 and 0x11 are
    // garbage, and 0x86 comes out as an ACK.
    const std::vector<Bytes> got = Drain(parser, then + std::chrono::milliseconds(201));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Bytes{0x86});
    EXPECT_EQ(parser.Counters().staleFragments, 1u);
    EXPECT_EQ(parser.Counters().garbageBytes, 3u);
}

TEST(LinePacketParser, AFloodWithoutPacketsNeverGrowsTheBuffer) {
    LinePacketParser parser;
    const Clock::time_point now = Clock::now();
    for (int round = 0; round < 100; ++round) {
        size_t room = 0;
        BYTE* space = parser.FreeSpace(&room);
        ASSERT_LE(room, LinePacketParser::kBufferSize);
        // 0x55 starts no packet, so each round's drain has to throw away everything and free the
        // space again.
        std::memset(space, 0x55, room);
        parser.Commit(room, now);
        EXPECT_TRUE(Drain(parser, now).empty());
    }
    // No round can offer more than kBufferSize, so this total is reached only if every round got
    // the whole buffer back.
    EXPECT_EQ(parser.Counters().garbageBytes, 100u * LinePacketParser::kBufferSize);
}

}  // namespace
}  // namespace linkdriver_tests
