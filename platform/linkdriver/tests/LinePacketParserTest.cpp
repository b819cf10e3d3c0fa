// The serial driver's stream parser on explicit time points: packets out of a byte stream cut
// anywhere; after damage nothing mined from the damaged bytes, reading resumed at a quiet line;
// a stray start byte looked past; the buffer bounded.

#include "LinePacketParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace linkdriver_tests {
namespace {

using linkdriver::detail::LinePacketKind;
using linkdriver::detail::LinePacketParser;
using linkdriver::detail::LineTiming;
using std::chrono::milliseconds;
using Bytes = std::vector<BYTE>;
using Clock = LinePacketParser::Clock;

// The floors of a tty without a known rate: quiet 5 ms, fragment 20 ms.
const LineTiming kTiming{};
const milliseconds kAfterQuiet{16};
const milliseconds kAfterFragmentGap{31};

BYTE SumOf(const Bytes& bytes) {
    unsigned sum = 0;
    for (BYTE b : bytes) sum += b;
    return static_cast<BYTE>(sum & 0x7F);
}

Bytes Framed(Bytes packet, BYTE bit) {
    packet.push_back(static_cast<BYTE>(SumOf(packet) | bit));
    return packet;
}

Bytes LongPacket(BYTE header, size_t payload, BYTE bit) {
    Bytes packet = {header, static_cast<BYTE>(payload)};
    for (size_t i = 0; i < payload; ++i) packet.push_back(static_cast<BYTE>(i * 13 + 1));
    return Framed(packet, bit);
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes stream;
    for (const Bytes& part : parts) stream.insert(stream.end(), part.begin(), part.end());
    return stream;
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

class LinePacketParserTest : public ::testing::Test {
protected:
    void SetUp() override { m_parser.SetTiming(kTiming); }
    LinePacketParser m_parser;
    const Clock::time_point m_start = Clock::now();
};

TEST_F(LinePacketParserTest, EveryKindOfPacketSurvivesASplitAtEveryPosition) {
    const std::vector<Bytes> packets = {{0x86},
                                        {0x16, 0x00, 0x00},
                                        {0xF2, 0x71, 0x28, 0x0B},
                                        LongPacket(0xE0, 255, 0x80),
                                        LongPacket(0xF0, 3, 0x00),
                                        {0x06}};
    Bytes stream;
    for (const Bytes& packet : packets) stream.insert(stream.end(), packet.begin(), packet.end());
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        LinePacketParser parser;
        Feed(parser, Bytes(stream.begin(), stream.begin() + long(cut)), m_start);
        std::vector<Bytes> got = Drain(parser, m_start);
        Feed(parser, Bytes(stream.begin() + long(cut), stream.end()), m_start);
        for (Bytes& packet : Drain(parser, m_start)) got.push_back(std::move(packet));
        EXPECT_EQ(got, packets);
        EXPECT_EQ(parser.Counters().garbageBytes, 0u);
    }
}

// A 258-byte packet whose payload holds an ACK-like byte, a SYN and a short packet whose sum
// checks, and whose last 13 bytes are data packets and ACKs reaching exactly to its end:
// everything reading on through a damaged packet would take.
Bytes PacketFullOfPhantoms() {
    Bytes packet = {0xF0, 0xFF, 0x31};
    for (size_t i = 0; packet.size() < 253; ++i) packet.push_back(static_cast<BYTE>(0x20 + i % 0x40));
    const Bytes inner = Framed({0xF2, 0x71, 0x28}, 0x80);
    const Bytes syn = {0x16, 0x00, 0x00};
    std::copy(inner.begin(), inner.end(), packet.begin() + 40);
    packet[80] = 0x86;
    std::copy(syn.begin(), syn.end(), packet.begin() + 120);
    std::copy(inner.begin(), inner.end(), packet.begin() + 245);
    packet[249] = 0x86;
    // ACKs, not a SYN, right before the tail: a SYN with whole packets behind it to the quiet
    // point begins a kept run wherever it lies, since the printer never sends it again.
    const Bytes acks = {0x06, 0x86, 0x06};
    std::copy(acks.begin(), acks.end(), packet.begin() + 250);
    const Bytes tail = Framed({0xF3, 0x71, 0x28, 0x05}, 0x80);
    packet.insert(packet.end(), tail.begin(), tail.end() - 1);
    // Byte 200 makes the packet's own sum the short packet's, whose checksum ends both.
    packet[200] = static_cast<BYTE>(packet[200] + ((tail.back() - SumOf(packet)) & 0x7F));
    packet.push_back(tail.back());
    return packet;
}

TEST_F(LinePacketParserTest, NothingIsTakenFromInsideADamagedPacket) {
    const Bytes good = PacketFullOfPhantoms();
    ASSERT_EQ(SumOf(Bytes(good.begin(), good.end() - 1)), good.back() & 0x7F);
    struct Case {
        const char* what;
        Bytes damaged;
    };
    auto changed = [&](size_t at, BYTE value) {
        Bytes bytes = good;
        bytes[at] = value;
        return bytes;
    };
    const Bytes dropped = Join({Bytes(good.begin(), good.begin() + 60), Bytes(good.begin() + 61, good.end())});
    const Bytes inserted = Join({Bytes(good.begin(), good.begin() + 60), {0x41}, Bytes(good.begin() + 60, good.end())});
    const Case cases[] = {
        {"header", changed(0, 0x70)},
        {"length", changed(1, 0x40)},
        {"payload", changed(30, 0x3F)},
        {"checksum", changed(257, 0x07)},
        {"a dropped byte", dropped},
        {"an inserted byte", inserted},
    };
    const Bytes next = Framed({0xF3, 0x71, 0x28, 0x01}, 0x00);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinePacketParser parser;
        parser.SetTiming(kTiming);
        Feed(parser, c.damaged, m_start);
        EXPECT_TRUE(Drain(parser, m_start).empty());
        EXPECT_TRUE(Drain(parser, m_start + kAfterQuiet).empty());
        EXPECT_TRUE(Drain(parser, m_start + kAfterFragmentGap).empty());
        EXPECT_EQ(parser.Counters().garbageBytes, c.damaged.size());
        EXPECT_EQ(parser.Counters().resyncKept, 0u);
        // Reading resumes after the quiet: the far end's next packet is taken.
        Feed(parser, next, m_start + milliseconds(50));
        EXPECT_EQ(Drain(parser, m_start + milliseconds(50)), std::vector<Bytes>{next});
    }
}

TEST_F(LinePacketParserTest, ASynIsExactly160000) {
    Feed(m_parser, {0x16, 0x41, 0x41}, m_start);
    EXPECT_TRUE(Drain(m_parser, m_start + kAfterFragmentGap).empty());
    Feed(m_parser, {0x16, 0x00, 0x41}, m_start + milliseconds(30));
    EXPECT_TRUE(Drain(m_parser, m_start + milliseconds(60)).empty());
    EXPECT_EQ(m_parser.Counters().badSyns, 2u);
    Feed(m_parser, {0x16, 0x00, 0x00}, m_start + milliseconds(70));
    EXPECT_EQ(Drain(m_parser, m_start + milliseconds(70)), std::vector<Bytes>{Bytes({0x16, 0x00, 0x00})});
}

// What follows damage in the same burst is kept only where the rule lets it be: a valid data
// packet within the first bytes after the bad point, or anything valid right at the declared end
// of a packet whose sum failed; and only once the line has gone quiet.
TEST_F(LinePacketParserTest, WhatFollowsDamageIsKeptByTheResyncRule) {
    const Bytes good = LongPacket(0xF0, 3, 0x80);
    Bytes damaged = good;
    damaged[3] ^= 0x01;
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<Bytes> kept;
    };
    const Case cases[] = {
        {"bytes that start nothing, then a packet", Join({{0x00, 0x41, 0x7F, 0xD3}, good}), {good}},
        {"a zero length byte, then a packet", Join({{0xF0, 0x00}, good}), {good}},
        {"a wrong sum, then a packet", Join({damaged, good}), {good}},
        // Never an ACK first at the failed packet's end: an inserted byte puts the checksum
        // byte there, and it may be 06 or 86.
        {"a wrong sum, then an ACK", Join({damaged, {0x86}}), {}},
        {"a wrong sum, then a packet and an ACK", Join({damaged, good, {0x06}}), {good, {0x06}}},
        // The packet lies within the window after the bad point: it is kept, the ACK is not.
        {"a wrong sum, then an ACK and a packet", Join({damaged, {0x06}, good}), {good}},
        {"noise, then an ACK", Join({{0x41}, {0x86}}), {}},
        // A printer's SYN after its restart is never sent again.
        {"noise, then a SYN and an ACK", Join({{0x00, 0x3C}, {0x16, 0x00, 0x00}, {0x86}}),
         {{0x16, 0x00, 0x00}, {0x86}}},
        {"much noise, then a SYN, an ACK and a packet", Join({Bytes(14, 0x2A), {0x16, 0x00, 0x00}, {0x86}, good}),
         {{0x16, 0x00, 0x00}, {0x86}, good}},
        {"nine bytes of noise, then a packet", Join({Bytes(9, 0x41), good}), {}},
        {"a wrong sum, then a packet cut short", Join({damaged, Bytes(good.begin(), good.end() - 1)}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinePacketParser parser;
        parser.SetTiming(kTiming);
        Feed(parser, c.stream, m_start);
        EXPECT_TRUE(Drain(parser, m_start).empty());
        std::vector<Bytes> got = Drain(parser, m_start + kAfterQuiet);
        for (Bytes& packet : Drain(parser, m_start + kAfterFragmentGap)) got.push_back(std::move(packet));
        EXPECT_EQ(got, c.kept);
        EXPECT_EQ(parser.Counters().resyncKept, c.kept.size());
        size_t keptBytes = 0;
        for (const Bytes& packet : c.kept) keptBytes += packet.size();
        EXPECT_EQ(parser.Counters().garbageBytes, c.stream.size() - keptBytes);
    }
}

TEST_F(LinePacketParserTest, AStrayStartByteIsLookedPastAtTheQuietPoint) {
    const Bytes packet = LongPacket(0xF0, 3, 0x80);
    for (BYTE stray : {BYTE(0xEE), BYTE(0xF0), BYTE(0xF5), BYTE(0x16)}) {
        SCOPED_TRACE(int(stray));
        LinePacketParser parser;
        parser.SetTiming(kTiming);
        Feed(parser, Join({{stray}, packet, {0x86}}), m_start);
        EXPECT_TRUE(Drain(parser, m_start + milliseconds(4)).empty());
        EXPECT_EQ(Drain(parser, m_start + kAfterQuiet), std::vector<Bytes>({packet, {0x86}}));
        EXPECT_EQ(parser.Counters().garbageBytes, 1u);
    }
}

TEST_F(LinePacketParserTest, AStartWhoseRestNeverComesIsDroppedWholeAfterTheGap) {
    // A length byte that promises 200 bytes, then an ACK-like byte, then silence: nothing in it
    // is taken, not even the ACK (it could as well be payload).
    Feed(m_parser, {0xF0, 0xC8, 0x11, 0x86}, m_start);
    EXPECT_TRUE(Drain(m_parser, m_start + kAfterQuiet).empty());
    EXPECT_TRUE(Drain(m_parser, m_start + kAfterFragmentGap).empty());
    EXPECT_EQ(m_parser.Counters().staleFragments, 1u);
    EXPECT_EQ(m_parser.Counters().garbageBytes, 4u);
    EXPECT_EQ(m_parser.WakeAt(), Clock::time_point::max());
}

TEST_F(LinePacketParserTest, APacketCutAtEveryPositionGivesNothingButItsResend) {
    const Bytes packet = LongPacket(0xE0, 40, 0x80);
    for (size_t cut = 1; cut < packet.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Bytes head(packet.begin(), packet.begin() + long(cut));
        // The resend after the fragment gap (the far end waited for its ACK) is always taken.
        {
            LinePacketParser parser;
            parser.SetTiming(kTiming);
            Feed(parser, head, m_start);
            EXPECT_TRUE(Drain(parser, m_start + kAfterFragmentGap).empty());
            Feed(parser, packet, m_start + milliseconds(60));
            EXPECT_EQ(Drain(parser, m_start + milliseconds(60)), std::vector<Bytes>{packet});
        }
        // Right behind the cut, within the gap: taken or dropped, never anything else.
        {
            LinePacketParser parser;
            parser.SetTiming(kTiming);
            Feed(parser, head, m_start);
            Feed(parser, packet, m_start + milliseconds(10));
            std::vector<Bytes> got = Drain(parser, m_start + milliseconds(10));
            for (Bytes& p : Drain(parser, m_start + milliseconds(10) + kAfterFragmentGap)) got.push_back(p);
            EXPECT_LE(got.size(), 1u);
            if (!got.empty()) {
                EXPECT_EQ(got[0], packet);
            }
        }
    }
}

TEST_F(LinePacketParserTest, APacketComingSlowlyAtItsRateIsNotCut) {
    // 1200 baud 8N1: a byte every 8.3 ms, longer than the quiet and fragment floors. Its first
    // bytes read as a short packet that checks: taken at a quiet point not scaled to the rate.
    linkdriver::LineSettings settings;
    settings.baud = 1200;
    settings.baudGiven = true;
    m_parser.SetTiming(linkdriver::detail::TimingOf(settings, linkdriver::detail::LineMedium::Pty));
    Bytes packet = {0xF0, 0xFF};
    const Bytes inner = Framed({0xF1, 0x05}, 0x00);
    packet.insert(packet.end(), inner.begin(), inner.end());
    for (size_t i = 0; packet.size() < 257; ++i) packet.push_back(static_cast<BYTE>(i * 7 + 3));
    packet = Framed(packet, 0x80);
    ASSERT_EQ(packet.size(), 258u);
    const auto byteTime = std::chrono::microseconds(8334);
    std::vector<Bytes> got;
    for (size_t i = 0; i < packet.size(); ++i) {
        const Clock::time_point at = m_start + byteTime * long(i);
        Feed(m_parser, {packet[i]}, at);
        // Asked just before the next byte comes, as a reader woken by the wait would.
        for (Bytes& p : Drain(m_parser, at + byteTime - std::chrono::microseconds(10))) got.push_back(p);
    }
    EXPECT_EQ(got, std::vector<Bytes>{packet});
    EXPECT_EQ(m_parser.Counters().garbageBytes, 0u);
}

TEST_F(LinePacketParserTest, TheEndOfTheIncomingPacketIsKnownFromItsLengthByte) {
    LineTiming timing;
    timing.byteTime = milliseconds(1);
    m_parser.SetTiming(timing);
    Feed(m_parser, {0xF0}, m_start);
    EXPECT_EQ(m_parser.IncomingEnd(), Clock::time_point{});
    Feed(m_parser, Bytes{0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9}, m_start + milliseconds(9));
    EXPECT_EQ(m_parser.IncomingEnd(), m_start + milliseconds(9 + 258 - 11));
}

TEST_F(LinePacketParserTest, AFloodWithoutPacketsNeverGrowsTheBuffer) {
    // Noise that never pauses, and a length byte that promises 255 between packets that never
    // come whole: bounded, every byte counted, nothing handed out.
    for (BYTE noise : {BYTE(0x55), BYTE(0xF0), BYTE(0xFF)}) {
        SCOPED_TRACE(int(noise));
        LinePacketParser parser;
        parser.SetTiming(kTiming);
        Clock::time_point now = m_start;
        for (int round = 0; round < 100; ++round) {
            size_t room = 0;
            BYTE* space = parser.FreeSpace(&room);
            ASSERT_LE(room, LinePacketParser::kBufferSize);
            ASSERT_GT(room, 0u);
            std::memset(space, noise, room);
            parser.Commit(room, now);
            EXPECT_TRUE(Drain(parser, now).empty());
            now += std::chrono::microseconds(100);
        }
        EXPECT_TRUE(Drain(parser, now + kAfterFragmentGap).empty());
        EXPECT_EQ(parser.Counters().garbageBytes, 100u * LinePacketParser::kBufferSize);
    }
}

}  // namespace
}  // namespace linkdriver_tests
