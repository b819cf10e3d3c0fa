// The byte-stream printer (linksim's engine) with the test as the PC's end of a pty: what it
// writes on the wire, what it acknowledges, and its faults.

#include "printer/StreamPrinter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "capture/PcapngReader.h"

#include <poll.h>
#include <unistd.h>

#include "PtyPair.h"

namespace simprinter_tests {
namespace {

using namespace device_tests;

using Bytes = std::vector<BYTE>;
using std::chrono::milliseconds;

const milliseconds kPatience{10000};

Bytes ReadBytes(int fd, size_t count, milliseconds patience = kPatience) {
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 20) <= 0) continue;
        BYTE chunk[512];
        const ssize_t got = read(fd, chunk, std::min(sizeof(chunk), count - bytes.size()));
        if (got <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

void Write(int fd, const Bytes& bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

// F0 03 71 28 01 and the 7-bit sum with the sequence bit.
Bytes ReplyHintPacket(BYTE bit) { return {0xF0, 0x03, 0x71, 0x28, 0x01, static_cast<BYTE>(0x0D | bit)}; }

class Silent final : public simprinter::IPrinterModel {
public:
    void OnMessage(const simprinter::PcMessage&, simprinter::IPrinterPort&) override {}
};

class StreamPrinterTest : public ::testing::Test {
protected:
    void Start(unsigned tries = 3, milliseconds restartSettle = simprinter::kDefaultRestartSettleTime,
               unsigned baud = 0, milliseconds ackTimeout = milliseconds(30)) {
        ASSERT_TRUE(m_pty.valid());
        simprinter::StreamPrinterOptions options;
        options.model = std::make_shared<Silent>();
        options.ackTimeout = ackTimeout;
        options.tries = tries;
        options.restartSettleTime = restartSettle;
        options.baud = baud;
        m_printer = std::make_unique<simprinter::StreamPrinter>(m_pty.ReleaseMaster(), options);
    }
    int Pc() const { return m_pty.Slave(); }
    // True once the printer's parser has got back in step count times.
    bool WaitForResyncs(unsigned count) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (m_printer->State().counters.resyncs < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    PtyPair m_pty;
    std::unique_ptr<simprinter::StreamPrinter> m_printer;
};

TEST_F(StreamPrinterTest, SendsEachPacketUntilAcknowledgedAndGivesAMessageUpAfterItsTries) {
    Start(3);
    m_printer->SendMessage(0x7128, {0x28, 0x01});
    const Bytes packet = ReplyHintPacket(0x00);
    Bytes three = packet;
    three.insert(three.end(), packet.begin(), packet.end());
    three.insert(three.end(), packet.begin(), packet.end());
    EXPECT_EQ(ReadBytes(Pc(), three.size()), three);
    ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
    EXPECT_EQ(m_printer->State().counters.messagesGivenUp, 1u);

    // A SYN tells the PC to start over; the next message, acknowledged at once, goes out once
    // with the printer's next bit.
    m_printer->SendMessage(0x7128, {0x28, 0x01});
    EXPECT_EQ(ReadBytes(Pc(), 3), Bytes({0x16, 0x00, 0x00}));
    EXPECT_EQ(ReadBytes(Pc(), 6), ReplyHintPacket(0x80));
    Write(Pc(), {0x86});
    ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
    EXPECT_EQ(m_printer->State().counters.messagesToPc, 1u);
    EXPECT_EQ(m_printer->State().counters.resends, 2u);
}

TEST_F(StreamPrinterTest, AcknowledgesValidPacketsOnlyAndDeliversARepeatOnce) {
    Start();
    Bytes corrupt = ReplyHintPacket(0x80);
    corrupt[3] ^= 0x01;
    Write(Pc(), corrupt);
    // What follows a bad packet at once is dropped with it: the PC sends again after a quiet.
    ASSERT_TRUE(WaitForResyncs(1));
    Write(Pc(), ReplyHintPacket(0x80));
    EXPECT_EQ(ReadBytes(Pc(), 1), Bytes{0x86});
    Write(Pc(), ReplyHintPacket(0x80));
    EXPECT_EQ(ReadBytes(Pc(), 1), Bytes{0x86});
    EXPECT_TRUE(ReadBytes(Pc(), 1, milliseconds(100)).empty());
    ASSERT_EQ(m_printer->WaitForMessages(1, kPatience).size(), 1u);
    const simprinter::StreamPrinterCounters counters = m_printer->State().counters;
    EXPECT_EQ(counters.messagesFromPc, 1u);
    EXPECT_EQ(counters.repeatedPackets, 1u);
    EXPECT_GE(counters.invalidPackets, 1u);
}

TEST_F(StreamPrinterTest, ASynRestartsTheReceiveSequenceAndIsAnswered) {
    Start();
    Write(Pc(), ReplyHintPacket(0x00));
    EXPECT_EQ(ReadBytes(Pc(), 1), Bytes{0x06});
    Write(Pc(), {0x16, 0x00, 0x00});
    EXPECT_EQ(ReadBytes(Pc(), 1), Bytes{0x06});
    // The same bit again is a new message after the SYN.
    Write(Pc(), ReplyHintPacket(0x00));
    EXPECT_EQ(ReadBytes(Pc(), 1), Bytes{0x06});
    EXPECT_EQ(m_printer->WaitForMessages(2, kPatience).size(), 2u);
}

TEST_F(StreamPrinterTest, FaultsOnTheWire) {
    Start();
    // A restart while the PC has settled (the printer owes it no ACK, none written a moment
    // ago) comes at once: announced with a SYN, and the printer's numbering starts again at 0.
    m_printer->SendMessage(0x7128, {0x28, 0x01});
    EXPECT_EQ(ReadBytes(Pc(), ReplyHintPacket(0x00).size()), ReplyHintPacket(0x00));
    Write(Pc(), {0x06});
    ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
    m_printer->ScriptFault(simprinter::Fault::Restarts);
    m_printer->SendMessage(0x7128, {0x28, 0x01});
    Bytes expected = {0x16, 0x00, 0x00};
    const Bytes packet = ReplyHintPacket(0x00);
    expected.insert(expected.end(), packet.begin(), packet.end());
    EXPECT_EQ(ReadBytes(Pc(), expected.size()), expected);
    Write(Pc(), {0x06});
    ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
    EXPECT_EQ(m_printer->State().counters.messagesToPc, 2u);

    // A lost ACK: the PC sends again and the repeat is acknowledged.
    m_printer->ScriptFault(simprinter::Fault::LostAck);
    Write(Pc(), ReplyHintPacket(0x80));
    EXPECT_TRUE(ReadBytes(Pc(), 1, milliseconds(100)).empty());
    Write(Pc(), ReplyHintPacket(0x80));
    EXPECT_EQ(ReadBytes(Pc(), 1), Bytes{0x86});

    // The PC could still send its last packet again: a restart waits, and the printer's next
    // message goes out as numbered so far.
    m_printer->ScriptFault(simprinter::Fault::Restarts);
    m_printer->SendMessage(0x7128, {0x28, 0x01});
    EXPECT_EQ(ReadBytes(Pc(), ReplyHintPacket(0x80).size()), ReplyHintPacket(0x80));
    Write(Pc(), {0x86});
    ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
    EXPECT_EQ(m_printer->State().counters.restarts, 1u);
    // The PC's next message brings it: its ACK and the SYN, in either order.
    Write(Pc(), ReplyHintPacket(0x00));
    const Bytes answer = ReadBytes(Pc(), 4);
    EXPECT_TRUE(answer == Bytes({0x06, 0x16, 0x00, 0x00}) || answer == Bytes({0x16, 0x00, 0x00, 0x06}))
        << answer.size() << " bytes";
    EXPECT_EQ(m_printer->State().counters.restarts, 2u);
    EXPECT_EQ(m_printer->WaitForMessages(2, kPatience).size(), 2u);
}

// Bytes of a packet that fails its checks are never mined for ACKs: F0 03 71 06 01 with a wrong
// sum holds a 06, which read as an ACK would make the printer take its packet for delivered.
TEST_F(StreamPrinterTest, ReadsNoAckOutOfABadPacket) {
    Start(3, simprinter::kDefaultRestartSettleTime, 0, milliseconds(200));
    m_printer->SendMessage(0x7128, {0x28, 0x01});
    const Bytes packet = ReplyHintPacket(0x00);
    EXPECT_EQ(ReadBytes(Pc(), packet.size()), packet);
    Write(Pc(), {0xF0, 0x03, 0x71, 0x06, 0x01, 0x00});
    // Not acknowledged: the printer sends it again.
    EXPECT_EQ(ReadBytes(Pc(), packet.size(), milliseconds(2000)), packet);
    ASSERT_TRUE(WaitForResyncs(1));
    Write(Pc(), {0x06});
    ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
    const simprinter::StreamPrinterCounters counters = m_printer->State().counters;
    EXPECT_EQ(counters.messagesToPc, 1u);
    EXPECT_EQ(counters.resends, 1u);
    EXPECT_EQ(counters.acksFromPc, 1u);
    EXPECT_EQ(counters.strayAcks, 0u);
    EXPECT_GE(counters.invalidPackets, 1u);
}

// Each of the printer's wire faults damages one send of its packet; the PC acknowledges none
// of them, and the resend crosses clean.
TEST_F(StreamPrinterTest, AByteFaultDamagesOneSendAndTheResendIsClean) {
    struct Case {
        simprinter::Fault fault;
        int sizeChange;
    };
    const Case cases[] = {
        {simprinter::Fault::ByteChanged, 0},
        {simprinter::Fault::ByteBurst, 0},
        {simprinter::Fault::ByteDropped, -1},
        {simprinter::Fault::ByteInserted, 1},
    };
    Start(3, simprinter::kDefaultRestartSettleTime, 0, milliseconds(100));
    BYTE bit = 0;
    unsigned done = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        m_printer->ScriptFault(c.fault);
        m_printer->SendMessage(0x7128, {0x28, 0x01});
        const Bytes packet = ReplyHintPacket(bit);
        const Bytes damaged = ReadBytes(Pc(), size_t(int(packet.size()) + c.sizeChange));
        EXPECT_EQ(damaged.size(), size_t(int(packet.size()) + c.sizeChange));
        EXPECT_NE(damaged, packet);
        EXPECT_EQ(ReadBytes(Pc(), packet.size()), packet);
        Write(Pc(), {static_cast<BYTE>(0x06 | bit)});
        ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
        const simprinter::StreamPrinterCounters counters = m_printer->State().counters;
        EXPECT_EQ(counters.damagedToPc, ++done);
        EXPECT_EQ(counters.resends, done);
        EXPECT_EQ(counters.messagesToPc, done);
        bit ^= 0x80;
    }

    // Noise goes between two packets: the packet behind it is whole.
    m_printer->ScriptFault(simprinter::Fault::LineNoise);
    m_printer->SendMessage(0x7128, {0x28, 0x01});
    const Bytes packet = ReplyHintPacket(bit);
    Bytes got = ReadBytes(Pc(), packet.size() + 1);
    while (got.size() < packet.size() + 8 && !std::equal(packet.rbegin(), packet.rend(), got.rbegin())) {
        const Bytes more = ReadBytes(Pc(), 1);
        ASSERT_FALSE(more.empty());
        got.push_back(more[0]);
    }
    EXPECT_TRUE(std::equal(packet.rbegin(), packet.rend(), got.rbegin()));
    EXPECT_EQ(m_printer->State().counters.damagedToPc, done + 1);
}

// The PC's packet damaged before the printer reads it: not acknowledged, the parser gets back
// in step, and the PC's resend is taken once.
TEST_F(StreamPrinterTest, APacketFromThePcDamagedOnTheWireIsTakenOnlyWhenSentAgain) {
    const simprinter::Fault cases[] = {simprinter::Fault::PcByteChanged, simprinter::Fault::PcByteBurst,
                                       simprinter::Fault::PcByteDropped, simprinter::Fault::PcByteInserted,
                                       simprinter::Fault::PcLineNoise};
    Start();
    BYTE bit = 0;
    size_t messages = 0;
    for (simprinter::Fault fault : cases) {
        SCOPED_TRACE(static_cast<int>(fault));
        m_printer->ScriptFault(fault);
        const Bytes packet = ReplyHintPacket(bit);
        const Bytes ack = {static_cast<BYTE>(0x06 | bit)};
        // As the PC's driver does: sent again while no ACK comes, once the printer is back in
        // step (the resend of a real PC comes after its ACK time-out).
        Bytes answer;
        for (int attempt = 0; attempt < 4 && answer.empty(); ++attempt) {
            const unsigned resyncs = m_printer->State().counters.resyncs;
            Write(Pc(), packet);
            answer = ReadBytes(Pc(), 1, milliseconds(300));
            if (answer.empty()) {
                ASSERT_TRUE(WaitForResyncs(resyncs + 1));
            }
        }
        EXPECT_EQ(answer, ack);
        EXPECT_EQ(m_printer->WaitForMessages(++messages, kPatience).size(), messages);
        bit ^= 0x80;
    }
    const simprinter::StreamPrinterCounters counters = m_printer->State().counters;
    EXPECT_EQ(counters.damagedFromPc, 5u);
    EXPECT_EQ(counters.undetectableFromPc, 0u);
    EXPECT_EQ(counters.messagesFromPc, 5u);
}

// A byte lost from the PC's packet leaves it short, and the PC's next bytes on the line make it
// whole: F1 0F 80 sent twice, its 0F lost, reads F1 80 F1, whose 7-bit sum fits. The printer
// takes a packet the PC never sent; no look at the damaged packet alone shows that it would, so
// it is counted as damage the format cannot see when it is read. Where the loss makes no packet
// that passes, nothing is acknowledged and nothing counted.
TEST_F(StreamPrinterTest, APacketMadeWholeByTheBytesBehindItIsCountedAsDamageTheFormatCannotSee) {
    Start();
    const Bytes packet = {0xF1, 0x0F, 0x80};  // (F1 + 0F) & 7F = 00, with the bit
    Bytes twice = packet;
    twice.insert(twice.end(), packet.begin(), packet.end());
    for (unsigned i = 0; i < 12; ++i) {
        const unsigned resyncs = m_printer->State().counters.resyncs;
        m_printer->ScriptFault(simprinter::Fault::PcByteDropped);
        Write(Pc(), twice);
        // Whichever byte was lost, what is left of the two packets ends in a resync.
        ASSERT_TRUE(WaitForResyncs(resyncs + 1));
    }
    ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
    // Every ACK the printer wrote answers a packet made up on the wire.
    Bytes acks;
    for (Bytes more = ReadBytes(Pc(), 1, milliseconds(200)); !more.empty(); more = ReadBytes(Pc(), 1, milliseconds(200))) {
        acks.insert(acks.end(), more.begin(), more.end());
    }
    const simprinter::StreamPrinterCounters counters = m_printer->State().counters;
    EXPECT_EQ(counters.damagedFromPc, 12u);
    EXPECT_GT(acks.size(), 0u);
    EXPECT_EQ(acks, Bytes(acks.size(), 0x86));
    EXPECT_EQ(counters.undetectableFromPc, acks.size());

    // The PC's ACK with a byte put in behind it still comes as it was sent: no damage of its
    // own, whatever the byte behind it then does.
    m_printer->SendMessage(0x7128, {0x28, 0x01});
    const Bytes mine = ReadBytes(Pc(), 6);
    ASSERT_EQ(mine.size(), 6u);
    m_printer->ScriptFault(simprinter::Fault::PcByteInserted);
    Write(Pc(), {static_cast<BYTE>(0x06 | (mine.back() & 0x80))});
    ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
    const simprinter::StreamPrinterCounters after = m_printer->State().counters;
    EXPECT_EQ(after.messagesToPc, 1u);
    EXPECT_EQ(after.resends, 0u);
    EXPECT_EQ(after.damagedFromPc, 13u);
    EXPECT_EQ(after.undetectableFromPc, counters.undetectableFromPc);
}

// At 1200 baud (10 bits a byte) a byte takes 8.3 ms: a packet cannot cross sooner than its
// bytes take, either way, and the wait for the ACK counts from a packet's end on the wire.
TEST_F(StreamPrinterTest, APacedPrinterKeepsTheLinesRate) {
    const auto byteTime = std::chrono::microseconds(8333);
    Start(3, simprinter::kDefaultRestartSettleTime, 1200, milliseconds(200));
    const Bytes packet = ReplyHintPacket(0x80);
    auto sent = std::chrono::steady_clock::now();
    Write(Pc(), packet);
    EXPECT_EQ(ReadBytes(Pc(), 1), Bytes{0x86});
    // Its last byte reached the printer no sooner than five byte times after the first.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 5 * byteTime);

    // 40 data bytes: a packet of 44 bytes, 367 ms on the wire, far past the ACK time-out.
    const std::vector<BYTE> data(40, 0x5A);
    sent = std::chrono::steady_clock::now();
    m_printer->SendMessage(0x1234, data);
    const Bytes mine = ReadBytes(Pc(), 44);
    ASSERT_EQ(mine.size(), 44u);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 43 * byteTime);
    Write(Pc(), {static_cast<BYTE>(0x06 | (mine.back() & 0x80))});
    ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
    EXPECT_EQ(m_printer->State().counters.resends, 0u);
    EXPECT_EQ(m_printer->State().counters.messagesToPc, 1u);
}

// The PC's UART cannot put its ACK inside a packet it is sending: a paced printer that has read
// the length byte of one waits for the rest of it before it takes its own packet for lost.
TEST_F(StreamPrinterTest, APacedPrinterWaitsOutThePcsPacketBeforeItsAck) {
    Start(3, simprinter::kDefaultRestartSettleTime, 1200, milliseconds(150));
    m_printer->SendMessage(0x7128, {0x28, 0x01});
    const Bytes mine = ReadBytes(Pc(), 6);
    ASSERT_EQ(mine, ReplyHintPacket(0x00));
    // 100 data bytes: 104 bytes, 867 ms on the wire, and the ACK behind them.
    const Bytes data = [] {
        Bytes d(100);
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<BYTE>(i);
        d[0] = 0x34;
        return d;
    }();
    Bytes packet = {0xF0, 101, 0x12};
    packet.insert(packet.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (BYTE b : packet) sum += b;
    packet.push_back(static_cast<BYTE>(sum & 0x7F));
    packet.push_back(0x06);
    Write(Pc(), packet);
    EXPECT_EQ(ReadBytes(Pc(), 1), Bytes{0x06});  // its ACK of the PC's packet
    ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
    const simprinter::StreamPrinterCounters counters = m_printer->State().counters;
    EXPECT_EQ(counters.resends, 0u);
    EXPECT_EQ(counters.messagesToPc, 1u);
    EXPECT_EQ(m_printer->WaitForMessages(1, kPatience).size(), 1u);
}

// After a stopped message the printer stays quiet for its quiet time past the stopped packet's
// end on the wire, not its start (at 9600 a full packet takes 269 ms), and past each packet of
// the PC's it takes meanwhile: the PC gives the half message up only once the line has been
// quiet for its abandon time, and its own packets on the line do not count as quiet.
TEST_F(StreamPrinterTest, AStoppedMessagesQuietRunsFromTheLastPacketOnTheLine) {
    using Clock = std::chrono::steady_clock;
    const milliseconds quiet(300);
    ASSERT_TRUE(m_pty.valid());
    simprinter::StreamPrinterOptions options;
    options.model = std::make_shared<Silent>();
    options.ackTimeout = milliseconds(100);
    options.baud = 9600;
    options.stopQuietTime = quiet;
    m_printer = std::make_unique<simprinter::StreamPrinter>(m_pty.ReleaseMaster(), options);
    m_printer->ScriptFault(simprinter::Fault::StopsMidMessage);
    m_printer->SendMessage(0x1234, std::vector<BYTE>(300, 0x34));
    m_printer->SendMessage(0x7128, {0x28, 0x01});

    const Bytes stopped = ReadBytes(Pc(), 258);
    const Clock::time_point stoppedEnd = Clock::now();
    ASSERT_EQ(stopped.size(), 258u);
    ASSERT_EQ(stopped[0], 0xE0);
    Write(Pc(), {static_cast<BYTE>(0x06 | (stopped.back() & 0x80))});
    // A packet of the PC's a while into the quiet, acknowledged.
    std::this_thread::sleep_for(quiet / 3);
    Write(Pc(), ReplyHintPacket(0x80));
    EXPECT_EQ(ReadBytes(Pc(), 1), Bytes{0x86});
    const Clock::time_point pcEnd = Clock::now();

    const Bytes next = ReadBytes(Pc(), 6);
    const Clock::time_point nextStart = Clock::now() - milliseconds(6);
    EXPECT_EQ(next, ReplyHintPacket(0x80));
    // Some slack for the test's own reading; without it the gaps are 31 ms and 200 ms.
    EXPECT_GE(nextStart - stoppedEnd, quiet);
    EXPECT_GE(nextStart - pcEnd, quiet - milliseconds(40));
}

// An ACK the fault plan lost is never written, yet the PC sends that packet again at once: a
// PC that was quiet before it has not settled, and a restart waits.
TEST_F(StreamPrinterTest, ARestartWaitsAfterALostAckOfAQuietPc) {
    Start(3, std::chrono::hours(1));
    m_printer->ScriptFault(simprinter::Fault::LostAck);
    Write(Pc(), ReplyHintPacket(0x80));
    ASSERT_EQ(m_printer->WaitForMessages(1, kPatience).size(), 1u);
    m_printer->ScriptFault(simprinter::Fault::Restarts);
    m_printer->SendMessage(0x7128, {0x28, 0x01});
    EXPECT_EQ(ReadBytes(Pc(), ReplyHintPacket(0x00).size()), ReplyHintPacket(0x00));  // no SYN before it
    Write(Pc(), {0x06});
    ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
    EXPECT_EQ(m_printer->State().counters.restarts, 0u);
    // The resend is a repeat, answered and not delivered again.
    Write(Pc(), ReplyHintPacket(0x80));
    EXPECT_EQ(ReadBytes(Pc(), 1), Bytes{0x86});
    EXPECT_EQ(m_printer->State().counters.repeatedPackets, 1u);
}

// A restart while the last packet of a message waits for its ACK: that packet is never sent
// again, so the message did not go out whole and is reported cut, although nothing of it was
// left to hand out.
TEST_F(StreamPrinterTest, ARestartWhileAPacketWaitsForItsAckCutsItsMessage) {
    Start(3, std::chrono::hours(1), 0, milliseconds(5000));
    // The PC has just talked: the restart waits for its next message.
    Write(Pc(), ReplyHintPacket(0x80));
    EXPECT_EQ(ReadBytes(Pc(), 1), Bytes{0x86});
    m_printer->ScriptFault(simprinter::Fault::Restarts);
    m_printer->SendMessage(0x7128, {0x28, 0x01});
    EXPECT_EQ(ReadBytes(Pc(), ReplyHintPacket(0x00).size()), ReplyHintPacket(0x00));
    Write(Pc(), ReplyHintPacket(0x00));
    const Bytes answer = ReadBytes(Pc(), 4);
    EXPECT_TRUE(answer == Bytes({0x06, 0x16, 0x00, 0x00}) || answer == Bytes({0x16, 0x00, 0x00, 0x06}))
        << answer.size() << " bytes";
    ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
    const simprinter::StreamPrinterCounters counters = m_printer->State().counters;
    EXPECT_EQ(counters.restarts, 1u);
    EXPECT_EQ(counters.messagesGivenUp, 1u);
    EXPECT_EQ(counters.messagesToPc, 0u);
}

// A late ACK holds up the ACKs behind it: written past it, one would let the PC move on and
// take the late one for a later packet with the same bit.
TEST_F(StreamPrinterTest, ALateAckHoldsUpTheAcksBehindIt) {
    Start();
    m_printer->ScriptFault(simprinter::Fault::LateAck);
    Write(Pc(), ReplyHintPacket(0x80));
    Write(Pc(), ReplyHintPacket(0x00));
    EXPECT_EQ(ReadBytes(Pc(), 2), Bytes({0x86, 0x06}));
    EXPECT_EQ(m_printer->WaitForMessages(2, kPatience).size(), 2u);
}

// A pcapng capture names the faults the plan injected: a comment on the packet it struck, and
// a block without bytes for a packet that never crossed.
TEST_F(StreamPrinterTest, ThePcapngCaptureNamesTheFaults) {
    Start();
    char name[] = "/tmp/stream-printer-capture-XXXXXX.pcapng";
    const int fd = mkstemps(name, 7);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(m_printer->StartCapture(name));

    m_printer->ScriptFault(simprinter::Fault::LostAck);
    Write(Pc(), ReplyHintPacket(0x80));
    EXPECT_TRUE(ReadBytes(Pc(), 1, milliseconds(100)).empty());
    m_printer->ScriptFault(simprinter::Fault::DoubledAck);
    Write(Pc(), ReplyHintPacket(0x80));
    EXPECT_EQ(ReadBytes(Pc(), 2), (Bytes{0x86, 0x86}));
    m_printer->ScriptFault(simprinter::Fault::LostPacketFromPc);
    Write(Pc(), ReplyHintPacket(0x00));
    EXPECT_TRUE(ReadBytes(Pc(), 1, milliseconds(100)).empty());
    m_printer->ScriptFault(simprinter::Fault::Garbage);
    m_printer->ScriptFault(simprinter::Fault::RepeatedPacket);
    m_printer->SendMessage(0x7128, {0x28, 0x01});
    const Bytes packet = ReplyHintPacket(0x00);
    Bytes sent = ReadBytes(Pc(), 1);
    while (!sent.empty() && sent.back() != packet[0]) {
        const Bytes more = ReadBytes(Pc(), 1);
        ASSERT_FALSE(more.empty());
        sent.push_back(more[0]);
    }
    EXPECT_EQ(ReadBytes(Pc(), 2 * packet.size() - 1).size(), 2 * packet.size() - 1);
    Write(Pc(), {0x06});
    ASSERT_TRUE(m_printer->WaitUntilIdle(kPatience));
    m_printer->Stop();

    std::ifstream in(name, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(name);
    linkcapture::PcapngReader reader;
    reader.Feed(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    struct Seen {
        linkcapture::Direction direction;
        size_t count;
        size_t originalLength;
        std::string comment;
    };
    std::vector<Seen> noted;
    linkcapture::CapturedPacket captured;
    std::string warning;
    while (reader.Next(&captured, &warning) != linkcapture::PcapngReader::Result::NeedMore) {
        if (!captured.comment.empty()) {
            noted.push_back({captured.direction, captured.count, captured.originalLength, captured.comment});
        }
        captured.comment.clear();
    }
    using linkcapture::Direction;
    ASSERT_EQ(noted.size(), 5u);
    EXPECT_EQ(noted[0].direction, Direction::ToPc);
    EXPECT_EQ(noted[0].count, 0u);
    EXPECT_EQ(noted[0].originalLength, 1u);
    EXPECT_EQ(noted[0].comment, "fault lost-ack: the ACK never crossed");
    EXPECT_EQ(noted[1].direction, Direction::ToPc);
    EXPECT_EQ(noted[1].count, 1u);
    EXPECT_EQ(noted[1].comment, "fault doubled-ack: sent twice");
    EXPECT_EQ(noted[2].direction, Direction::ToPrinter);
    EXPECT_EQ(noted[2].count, 0u);
    EXPECT_EQ(noted[2].originalLength, packet.size());
    EXPECT_EQ(noted[2].comment, "fault lost-packet: lost on the line; the printer never got it");
    EXPECT_EQ(noted[3].direction, Direction::ToPc);
    EXPECT_EQ(noted[3].count, sent.size() - 1);
    EXPECT_EQ(noted[3].comment, "fault garbage: bytes that start no packet");
    EXPECT_EQ(noted[4].direction, Direction::ToPc);
    EXPECT_EQ(noted[4].count, packet.size());
    EXPECT_EQ(noted[4].comment, "fault repeat: the same packet again");
}

}  // namespace
}  // namespace simprinter_tests
