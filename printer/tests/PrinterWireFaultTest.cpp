// The wire's faults on the embedded printer: what the device calls hand over and take when a
// byte is changed, dropped or inserted, or noise crosses, and the counting of the damage that
// no check of the link can see.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "LinkDeviceCalls.h"
#include "PrinterTestSupport.h"
#include "capture/PcapngReader.h"
#include "printer/SimulatedPrinter.h"

namespace simprinter_tests {
namespace {

using namespace device_tests;

using simprinter::Fault;
using simprinter::SimulatedPrinter;

// The PC's own reading of a receive answer (the link layer's framing, not the printer's): true
// when it passes as an ACK or a SYN (by its first byte) or as a data packet whose length and
// 7-bit sum hold.
bool PcTakesAsValid(const Bytes& bytes) {
    if (bytes.empty()) return false;
    const DWORD length = static_cast<DWORD>(bytes.size());
    switch (ClassifyReceivedByte(bytes[0])) {
        case ReceivedKind::Ack:
        case ReceivedKind::Syn:
            return true;
        case ReceivedKind::LongForm:
        case ReceivedKind::ShortForm:
            break;
    }
    if (CheckDataPacketLength(ReceivedDataFrame(bytes.data(), length), length) != PACKET_OK) return false;
    return (PacketChecksum(bytes.data(), length - 1) & 0x7F) == (bytes.back() & 0x7F);
}

Bytes Without(Bytes bytes, size_t at) {
    bytes.erase(bytes.begin() + static_cast<long>(at));
    return bytes;
}

// True when damaged is clean with the damage the fault does, and nothing else.
bool DamagedAsTheFaultSays(Fault fault, const Bytes& clean, const Bytes& damaged) {
    switch (fault) {
        case Fault::ByteChanged:
        case Fault::ByteBurst: {
            if (damaged.size() != clean.size()) return false;
            std::vector<size_t> changed;
            for (size_t i = 0; i < clean.size(); ++i) {
                if (clean[i] != damaged[i]) changed.push_back(i);
            }
            if (fault == Fault::ByteChanged) return changed.size() == 1;
            // Every byte of one run of 2..8.
            return changed.size() >= 2 && changed.size() <= 8 && changed.back() - changed.front() + 1 == changed.size();
        }
        case Fault::ByteDropped:
            for (size_t i = 0; i < clean.size(); ++i) {
                if (Without(clean, i) == damaged) return true;
            }
            return false;
        case Fault::ByteInserted:
            // Between two bytes of the packet: neither first nor last.
            for (size_t i = 1; i + 1 < damaged.size(); ++i) {
                if (Without(damaged, i) == clean) return true;
            }
            return false;
        default:
            return false;
    }
}

class PrinterWireFaultTest : public ::testing::Test {
protected:
    SimulatedPrinter m_printer{TestPrinterOptions(std::make_shared<RecordingModel>())};
    DeviceHandle m_device{m_printer.Path()};

    void SetUp() override { ASSERT_TRUE(m_device.valid()); }
    simprinter::PrinterCounters Counters() const { return m_printer.State().counters; }
    std::vector<Bytes> Drain() {
        std::vector<Bytes> packets;
        while (Counters().queuedToPc != 0) packets.push_back(ReceivePacket(m_device.get()).packet);
        return packets;
    }
};

TEST_F(PrinterWireFaultTest, EachByteFaultDamagesTheNextPacketToThePcOnlyAndTheCaptureNamesIt) {
    const std::string path = ::testing::TempDir() + "wire-faults.pcapng";
    ASSERT_TRUE(m_printer.StartCapture(path));
    struct Case {
        Fault fault;
        const char* note;
    };
    const Case cases[] = {
        {Fault::ByteChanged, "fault byte-changed:"},
        {Fault::ByteBurst, "fault byte-burst:"},
        {Fault::ByteDropped, "fault byte-dropped:"},
        {Fault::ByteInserted, "fault byte-inserted:"},
    };
    const Bytes data = MessageData(0x1234, 20);
    BYTE bit = 0;
    // What the capture holds, block by block: direction, bytes and the start of the comment.
    struct Block {
        linkcapture::Direction direction;
        Bytes bytes;
        std::string note;
    };
    using linkcapture::Direction;
    std::vector<Block> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        m_printer.ScriptFault(c.fault);
        m_printer.SendMessage(0x1234, data);
        m_printer.SendMessage(0x1234, data);
        const std::vector<Bytes> got = Drain();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(DamagedAsTheFaultSays(c.fault, DataPacket(0x1234, data, bit), got[0]));
        // The fault struck once: the next packet crosses clean.
        EXPECT_EQ(got[1], DataPacket(0x1234, data, bit ^ SEQUENCE_BIT));
        // The PC's driver acknowledges a packet whose length and sum hold; a damaged one it does
        // not, and the capture says so in a block of its own.
        expected.push_back({Direction::ToPc, got[0], c.note});
        if (c.fault == Fault::ByteDropped || c.fault == Fault::ByteInserted) {
            EXPECT_FALSE(PcTakesAsValid(got[0]));
        }
        if (PcTakesAsValid(got[0])) {
            expected.push_back({Direction::ToPrinter, {static_cast<BYTE>(ACK | (got[0].back() & SEQUENCE_BIT))}, ""});
        } else {
            expected.push_back({Direction::ToPrinter, {}, "no ACK: the driver acknowledges no damaged packet"});
        }
        expected.push_back({Direction::ToPc, got[1], ""});
        expected.push_back({Direction::ToPrinter, {static_cast<BYTE>(ACK | (bit ^ SEQUENCE_BIT))}, ""});
    }
    EXPECT_EQ(Counters().damagedToPc, 4u);
    m_printer.StopCapture();

    const Bytes file = [&] {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        Bytes bytes;
        for (int c; in != nullptr && (c = std::fgetc(in)) != EOF;) bytes.push_back(static_cast<BYTE>(c));
        if (in != nullptr) std::fclose(in);
        return bytes;
    }();
    std::remove(path.c_str());
    linkcapture::PcapngReader reader;
    reader.Feed(file.data(), file.size());
    std::vector<Block> blocks;
    linkcapture::CapturedPacket packet;
    std::string warning;
    while (reader.Next(&packet, &warning) == linkcapture::PcapngReader::Result::Packet) {
        blocks.push_back({packet.direction, Bytes(packet.bytes, packet.bytes + packet.count), packet.comment});
    }
    ASSERT_EQ(blocks.size(), expected.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blocks[i].direction, expected[i].direction);
        EXPECT_EQ(blocks[i].bytes, expected[i].bytes);
        EXPECT_EQ(blocks[i].note.rfind(expected[i].note, 0), 0u) << blocks[i].note;
        if (expected[i].note.empty()) {
            EXPECT_EQ(blocks[i].note, "");
        }
    }
}

TEST_F(PrinterWireFaultTest, NoiseToThePcIsAReceiveAnswerOfItsOwn) {
    m_printer.ScriptFault(Fault::LineNoise);
    m_printer.SendMessage(0x7128, {0x28, 0x01});
    const std::vector<Bytes> got = Drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GE(got[0].size(), 1u);
    EXPECT_LE(got[0].size(), 8u);
    EXPECT_EQ(got[1], DataPacket(0x7128, {0x28, 0x01}, 0x00));
    EXPECT_EQ(Counters().damagedToPc, 1u);
}

// A PC packet damaged on its way is not acknowledged (none of these draws passes the sum) and
// the PC's resend, clean, is taken once. Noise ahead of a packet is read as a packet of its
// own, and the packet behind it is taken.
TEST_F(PrinterWireFaultTest, APacketFromThePcDamagedOnTheLineIsNotTakenButItsResendIs) {
    const Fault cases[] = {Fault::PcByteChanged, Fault::PcByteBurst, Fault::PcByteDropped, Fault::PcByteInserted};
    BYTE bit = 0;
    size_t messages = 0;
    for (Fault fault : cases) {
        SCOPED_TRACE(static_cast<int>(fault));
        const Bytes packet = DataPacket(0x7128, {0x28, 0x01}, bit);
        m_printer.ScriptFault(fault);
        ASSERT_EQ(SendPacket(m_device.get(), packet), 0u);
        EXPECT_TRUE(Drain().empty());
        EXPECT_EQ(m_printer.State().messagesFromPc.size(), messages);
        ASSERT_EQ(SendPacket(m_device.get(), packet), 0u);
        EXPECT_EQ(Drain(), std::vector<Bytes>{{static_cast<BYTE>(ACK | bit)}});
        EXPECT_EQ(m_printer.State().messagesFromPc.size(), ++messages);
        bit ^= SEQUENCE_BIT;
    }
    m_printer.ScriptFault(Fault::PcLineNoise);
    ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x7128, {0x28, 0x01}, bit)), 0u);
    const std::vector<Bytes> answers = Drain();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), Bytes{static_cast<BYTE>(ACK | bit)});
    EXPECT_EQ(m_printer.State().messagesFromPc.size(), messages + 1);
    const simprinter::PrinterCounters counters = Counters();
    EXPECT_EQ(counters.damagedFromPc, 5u);
    EXPECT_EQ(counters.undetectableFromPc, 0u);
}

// Every packet damaged, many of them: the printer's count of the undetectable ones is exactly
// the number the far end's own framing takes as valid (a payload byte changed by 0x80, a
// checksum's bit 7: the 7-bit sum cannot see either).
TEST_F(PrinterWireFaultTest, TheUndetectableDamageIsCountedExactlyInBothDirections) {
    const unsigned count = 6000;
    m_printer.SetFaultRate(Fault::ByteChanged, 1.0);
    unsigned passedAtThePc = 0;
    unsigned onlyTheSequenceBit = 0;  // the checksum's bit 7 changed: a valid packet, the other bit
    BYTE bit = 0;
    for (unsigned i = 0; i < count; ++i, bit ^= SEQUENCE_BIT) {
        m_printer.SendMessage(0x7128, {0x28});
        const Bytes clean = DataPacket(0x7128, {0x28}, bit);
        for (const Bytes& packet : Drain()) {
            passedAtThePc += PcTakesAsValid(packet) ? 1u : 0u;
            Bytes flipped = clean;
            flipped.back() ^= SEQUENCE_BIT;
            onlyTheSequenceBit += packet == flipped ? 1u : 0u;
        }
    }
    simprinter::PrinterCounters counters = Counters();
    EXPECT_EQ(counters.damagedToPc, count);
    EXPECT_GT(onlyTheSequenceBit, 0u);
    EXPECT_GE(passedAtThePc, onlyTheSequenceBit);
    EXPECT_EQ(counters.undetectableToPc, passedAtThePc);

    // Short-form packets from the PC (F1, the type byte, the checksum): each one the printer
    // acknowledges passed its checks, and so did each it read as an ACK of the PC's.
    m_printer.ClearFaults();
    m_printer.SetFaultRate(Fault::PcByteChanged, 1.0);
    unsigned acknowledged = 0;
    for (unsigned i = 0; i < count; ++i) {
        const BYTE sequenceBit = (i % 2) != 0 ? SEQUENCE_BIT : BYTE{0};
        const BYTE type = static_cast<BYTE>(0x30 + i % 64);
        const Bytes packet = {0xF1, type, static_cast<BYTE>(((0xF1 + type) & 0x7F) | sequenceBit)};
        ASSERT_EQ(SendPacket(m_device.get(), packet), 0u);
        acknowledged += static_cast<unsigned>(Drain().size());
    }
    counters = Counters();
    EXPECT_EQ(counters.damagedFromPc, count);
    EXPECT_GT(acknowledged, 0u);
    EXPECT_EQ(counters.undetectableFromPc, acknowledged + counters.acksFromPc);
}

}  // namespace
}  // namespace simprinter_tests
