// Noise on a byte stream runs into the packet behind it: the far end reads a unit from the
// noise's first byte on, and when that unit's length reaches into the packet and its sum happens
// to fit, a packet that never was is taken and acknowledged. That is damage no check can see,
// and the printer counts it so.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "../src/PrinterLink.h"
#include "../src/PrinterSession.h"
#include "../src/WireFormat.h"

namespace {

using Bytes = std::vector<BYTE>;
using simprinter::Fault;
using simprinter::detail::PcMessageReader;
using simprinter::detail::PcPacketKind;
using simprinter::detail::PrinterSession;
namespace wire = simprinter::wire;

// What a receiver reading noise and packet as one stream takes from its first byte: an ACK, an
// exact SYN, or a data packet that its reader accepts.
bool TakenFromTheFirstByte(const Bytes& noise, const Bytes& packet) {
    Bytes line(noise);
    line.insert(line.end(), packet.begin(), packet.end());
    const BYTE first = line[0];
    size_t length = 0;
    switch (wire::KindOf(first)) {
        case wire::Kind::Ack:
            return true;
        case wire::Kind::Syn:
            return line.size() >= 3 && line[1] == 0 && line[2] == 0;
        case wire::Kind::Data:
            if ((first & 0xF0) == 0xE0 || first == wire::kStxLast) {
                length = line.size() >= 2 ? size_t(line[1]) + 3 : line.size() + 1;
            } else {
                length = size_t(first & 0x0F) + 2;
            }
            break;
    }
    if (length > line.size()) return false;
    const PcPacketKind kind = PcMessageReader().Read(line.data(), static_cast<DWORD>(length)).kind;
    return kind == PcPacketKind::Accepted || kind == PcPacketKind::Repeat;
}

// A short packet of one message: F1, the type byte, the 7-bit sum with the sequence bit.
Bytes ShortPacket(unsigned i) {
    const BYTE type = static_cast<BYTE>(0x30 + i % 64);
    return {0xF1, type, static_cast<BYTE>(((0xF1 + type) & 0x7F) | ((i % 2) != 0 ? wire::kSequenceBit : 0))};
}

TEST(LineNoiseCount, NoiseAheadOfThePcsPacketIsUndetectableWhenItRunsIntoAPassingUnit) {
    simprinter::PrinterCounters counters;
    PrinterSession session(7, false, &counters);
    session.SetByteStream(true);
    session.Faults().SetRate(Fault::PcLineNoise, 1.0);
    const unsigned count = 20000;
    unsigned taken = 0;
    unsigned intoThePacket = 0;  // taken, though the noise alone is no unit that passes
    for (unsigned i = 0; i < count; ++i) {
        Bytes packet = ShortPacket(i);
        Bytes noise;
        ASSERT_TRUE(session.Arrive(&packet, &noise));
        ASSERT_FALSE(noise.empty());
        if (!TakenFromTheFirstByte(noise, packet)) continue;
        ++taken;
        if (!wire::PassesAsUnit(noise.data(), noise.size(), true)) ++intoThePacket;
    }
    EXPECT_EQ(counters.damagedFromPc, count);
    EXPECT_GT(intoThePacket, 0u);
    EXPECT_EQ(counters.undetectableFromPc, taken);
}

TEST(LineNoiseCount, NoiseAheadOfThePrintersPacketIsJudgedWithThePacket) {
    simprinter::PrinterCounters counters;
    PrinterSession session(7, false, &counters);
    session.SetByteStream(true);
    session.Faults().SetRate(Fault::LineNoise, 1.0);
    const unsigned count = 20000;
    unsigned taken = 0;
    unsigned intoThePacket = 0;
    for (unsigned i = 0; i < count; ++i) {
        session.QueueMessage(0x7128, {0x28});
        PrinterSession::ToPc noise;
        PrinterSession::ToPc packet;
        PrinterSession::Clock::time_point wake = PrinterSession::Clock::time_point::max();
        ASSERT_TRUE(session.HandOut(PrinterSession::Clock::now(), &noise, &wake));
        ASSERT_TRUE(session.HandOut(PrinterSession::Clock::now(), &packet, &wake));
        ASSERT_FALSE(noise.message);
        ASSERT_TRUE(packet.message);
        if (!TakenFromTheFirstByte(noise.bytes, packet.bytes)) continue;
        ++taken;
        if (!wire::PassesAsUnit(noise.bytes.data(), noise.bytes.size(), true)) ++intoThePacket;
    }
    EXPECT_EQ(counters.damagedToPc, count);
    EXPECT_GT(intoThePacket, 0u);
    EXPECT_EQ(counters.undetectableToPc, taken);
}

}  // namespace
