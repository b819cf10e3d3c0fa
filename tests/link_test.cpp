// The working link end to end: a test controller, the link layer through its entry point, and
// the simulated printer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "TestController.h"
#include "TraceCapture.h"
#include "printer/SimulatedPrinter.h"
#include "linkdriver/TestDevice.h"
#include "linkdriver/LinkDevice.h"
#include "linklayer/PacketFormat.h"
#include "LinkFixture.h"

namespace {

TEST_F(LinkTest, InitOpensTheDeviceCyclesThePowerAndStartsReceiving) {
    StartLink();
    // The 7 after the path is the value StartLink puts into the init record, so this line also
    // shows that path and value arrived together.
    EXPECT_TRUE(trace.InOrder({L"LL init: C2D: \\\\.\\SimPrinterLinkTest::7", L"DR: Open \\\\.\\SimPrinterLinkTest Success",
                               L"DR: Success CreateDriverInstance", L"Driver Init Succeed",
                               L"Driver_AL::PowerOn: WakeUp OK", L"Receive::Receive created"}));
    EXPECT_FALSE(trace.Contains(L"ST: Inizialisation Failed"));
    EXPECT_EQ(printer->State().powerState, 1);
    // One open: the receive side's handle is a duplicate of the send side's.
    EXPECT_EQ(printer->State().counters.openHandles, 1u);
}

TEST_F(LinkTest, MessagesGoOutByteForByteWithAlternatingSequenceBits) {
    StartLink();
    // A packet carries up to 254 data bytes: 254 still fits one, 255 spills a single byte into a
    // second, and 1020 needs five.
    const size_t sizes[] = {1, 254, 255, 1020};
    std::vector<std::vector<BYTE>> sent;
    for (size_t n : sizes) {
        // The cast keeps the low byte of the size, so 1020 (0x3FC) gives type 0x3AFC. Pattern
        // repeats that byte as the first data byte; the high byte 0x3A is what each packet carries
        // ahead of its data.
        sent.push_back(Pattern(0x3A00 | BYTE(n), n));
        controller.Post(0x3A00 | BYTE(n), sent.back());
    }
    const auto messages = PrinterMessages(4);
    ASSERT_EQ(messages.size(), 4u);
    // Set once and not per message, because the bit runs on across message borders: the 255-byte
    // message starts at 0x00 as the third packet and the 1020-byte one at 0x00 as the fifth.
    BYTE expectedBit = 0x00;
    const size_t expectedPackets[] = {1, 1, 2, 5};
    for (size_t m = 0; m < 4; ++m) {
        EXPECT_EQ(messages[m].data, sent[m]) << sizes[m];
        ASSERT_EQ(messages[m].packets.size(), expectedPackets[m]) << sizes[m];
        for (size_t p = 0; p < messages[m].packets.size(); ++p) {
            const auto& packet = messages[m].packets[p];
            const bool last = p + 1 == messages[m].packets.size();
            EXPECT_EQ(packet[0], last ? STX : STX_M);
            EXPECT_EQ(packet[2], 0x3A);  // every packet starts its payload with the type byte
            EXPECT_EQ(packet.back() & SEQUENCE_BIT, expectedBit) << sizes[m] << " packet " << p;
            // The last byte holds the sequence bit at the top and the checksum in the lower seven
            // bits, so both sides are masked, and the byte itself is left out of the sum.
            EXPECT_EQ(packet.back() & 0x7F, PacketChecksum(packet.data(), DWORD(packet.size() - 1)) & 0x7F);
            expectedBit ^= SEQUENCE_BIT;
        }
    }
    EXPECT_EQ(messages[3].packets.back().size(), 4u + 4u);  // 1020 = 4 x 254 + 4
    // The printer has the last packet before the sender has its ACK: a power query, handled
    // after the message, tells when the send thread is done with it.
    controller.PostWord(LL_MSG_POWER, LL_POWER_QUERY);
    Received report;
    ASSERT_TRUE(controller.Take(report));
    // The thread holds the bit for its next packet. After 1 + 1 + 2 + 5 = 9 packets the bit has
    // flipped an odd number of times and stands at 0x80.
    EXPECT_EQ(controller.thread->m_cSequenceNo.load(), expectedBit);
    EXPECT_TRUE(controller.QuietFor(0));
}

TEST_F(LinkTest, PrinterMessagesComeInSingleAndMultiPacket) {
    StartLink();
    printer->SendMessage(0x0102, {0x02, 0xAA});
    const std::vector<BYTE> big = Pattern(0x4C10, 300);
    printer->SendMessage(0x4C10, big);
    Received first, second;
    ASSERT_TRUE(controller.Take(first));
    EXPECT_EQ(first.type, 0x0102u);
    EXPECT_EQ(first.priority, 1);
    EXPECT_EQ(first.data, (std::vector<BYTE>{0x02, 0xAA}));
    // The 300 bytes must come as one record, already joined; a record per packet would fail on the
    // data compared below.
    ASSERT_TRUE(controller.Take(second));
    EXPECT_EQ(second.type, 0x4C10u);
    EXPECT_EQ(second.data, big);
    EXPECT_TRUE(trace.Contains(L"Receive::HandleValidSTX: STX_M in MP Message, type 0x4c10"));
    EXPECT_TRUE(trace.Contains(L"Receive::HandleValidSTX: Last STX in MP Message"));
}

TEST_F(LinkTest, ARepeatedPacketIsRejected) {
    StartLink();
    printer->ScriptFault(Fault::RepeatedPacket);
    printer->SendMessage(0x0203, {0x03});
    printer->SendMessage(0x0204, {0x04});
    Received first, second;
    ASSERT_TRUE(controller.Take(first));
    ASSERT_TRUE(controller.Take(second));
    EXPECT_EQ(first.type, 0x0203u);
    EXPECT_EQ(second.type, 0x0204u);
    EXPECT_TRUE(trace.Contains(L"Receive::AnalyzeSTXPacket: STX, Error! SEQUENCE_NO_ERROR (0x40)"));
    // Waits 100 ms instead of just looking, since a repeat that was wrongly accepted could still
    // be on its way after the second message.
    EXPECT_TRUE(controller.QuietFor(100));
}

TEST_F(LinkTest, ReplyHintIsAnsweredAtTheHighestPriorityBeforeWaitingItems) {
    ReplyHandler handler;
    Gate gate;
    // The hook runs on the thread that writes the trace line, so Arrive stops the send thread in
    // the middle of handling 0x6601 until the gate opens.
    trace.OnLine([&](const std::wstring& line) {
        if (line.find(L"TYPE - 0x6601") != std::wstring::npos) gate.Arrive();
    });
    StartLink(&handler);
    controller.Post(0x6601, {0x01}, 0);  // holds the send thread
    gate.WaitArrived();
    // Items are queued from low to high priority: 0, then 1, then the handler's reply at 2. The
    // expected order on the wire is therefore the reverse of their arrival, which a plain
    // first-in, first-out queue could not produce.
    controller.Post(0x6602, {0x02}, 0);
    controller.Post(0x6603, {0x03}, 1);
    printer->SendMessage(0x7128, {0x28, 0x01});
    Received hint;
    ASSERT_TRUE(controller.Take(hint));  // delivered after the reply was queued
    EXPECT_EQ(hint.type, 0x7128u);
    EXPECT_EQ(hint.priority, 2);
    EXPECT_EQ(hint.data, (std::vector<BYTE>{0x28, 0x01}));
    // Opened only once the reply is known to be queued; released earlier, the send thread could
    // take 0x6603 before the reply exists.
    gate.Open();
    const auto messages = PrinterMessages(4);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].type, 0x6601);
    EXPECT_EQ(messages[1].type, 0x5501);  // the reply, at priority 2
    // The handler's second byte is the length of the hint it was given, here 2, which shows that
    // it saw the whole hint.
    EXPECT_EQ(messages[1].data, (std::vector<BYTE>{0x01, 0x02}));
    EXPECT_EQ(messages[2].type, 0x6603);
    EXPECT_EQ(messages[3].type, 0x6602);
    EXPECT_EQ(handler.calls, 1);
}

TEST_F(LinkTest, ReplyHintHandlersThatGiveNothingQueueNothing) {
    // Three ways to end without a reply: the handler says the hint was already answered and is not
    // asked for a message (0 calls), or it is asked once and throws, or it is asked once and
    // returns null.
    struct Case {
        bool answeredInDriver, throws, returnsNull;
        int calls;
    } cases[] = {{true, false, false, 0}, {false, true, false, 1}, {false, false, true, 1}};
    ReplyHandler handler;
    StartLink(&handler);
    for (const Case& c : cases) {
        // The previous hint has been taken, and delivery follows the handler's turn, so the flags
        // and the count change only between hints.
        handler.calls = 0;
        handler.answeredInDriver = c.answeredInDriver;
        handler.throws = c.throws;
        handler.returnsNull = c.returnsNull;
        printer->SendMessage(0x7128, {0x28, 0x01});
        Received hint;
        ASSERT_TRUE(controller.Take(hint));
        EXPECT_EQ(hint.type, 0x7128u);
        EXPECT_EQ(hint.priority, 2);
        EXPECT_EQ(handler.calls, c.calls);
    }
    EXPECT_TRUE(printer->WaitUntilIdle(std::chrono::seconds(5)));
    EXPECT_TRUE(printer->State().messagesFromPc.empty());
}

TEST_F(LinkTest, MultiPacketReplyHintIsTestedOnItsOwnType) {
    ReplyHandler handler;
    StartLink(&handler);
    // At 300 bytes the hint spans several packets, so its type has to be kept until the message is
    // complete and the handler can be asked.
    printer->SendMessage(0x7128, Pattern(0x7128, 300));
    Received hint;
    ASSERT_TRUE(controller.Take(hint));
    EXPECT_EQ(hint.type, 0x7128u);
    EXPECT_EQ(hint.priority, 2);
    const auto messages = PrinterMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, 0x5501);
}

TEST_F(LinkTest, NoHandlerStillDeliversTheReplyHint) {
    StartLink(nullptr);
    printer->SendMessage(0x7128, {0x28, 0x01});
    Received hint;
    ASSERT_TRUE(controller.Take(hint));
    EXPECT_EQ(hint.type, 0x7128u);
    EXPECT_TRUE(trace.Contains(L"Receive::ReplyHintMessage: no reply-hint handler, nothing queued"));
}

TEST_F(LinkTest, PowerAndRegisterCommands) {
    StartLink();
    struct PowerCase {
        DWORD action;
        int forcedState;  // -1: as the printer has it
        // In these cases only the queries report back; for the others word is not looked at.
        bool report;
        DWORD word;
    } cases[] = {
        {LL_POWER_QUERY, -1, true, 4},  // on: state 1 -> 4
        {LL_POWER_OFF, -1, false, 0},
        {LL_POWER_QUERY, -1, true, 3},  // off: state 0 -> 3
        {LL_POWER_ON, -1, true, 4},
        {LL_POWER_QUERY, 2, true, 5},
        {LL_POWER_QUERY, 7, true, 7},  // unknown state: the raw value
        {5, -1, false, 0},             // unknown action
    };
    for (const PowerCase& c : cases) {
        // States 0, 1 and 2 are reported as 3, 4 and 5. The forced 7 stays in place to the end of
        // the test, where it is checked again.
        if (c.forcedState >= 0) printer->ForcePowerState(BYTE(c.forcedState));
        controller.PostWord(LL_MSG_POWER, c.action);
        // An unexpected report is not looked for here. It would be taken in place of the next
        // query's answer, or be found by QuietFor at the end.
        if (c.report) {
            Received report;
            ASSERT_TRUE(controller.Take(report)) << c.action;
            EXPECT_EQ(report.type, LL_MSG_POWER);
            EXPECT_EQ(report.word0, c.word) << c.action << " state " << c.forcedState;
            EXPECT_TRUE(report.data.empty());
        }
    }
    controller.PostWord(LL_MSG_RX_PATTERN, 0x55AA);
    controller.PostWord(LL_MSG_DESKEW, 0x1234);
    controller.Post(LL_MSG_RX_END, {});
    // Posted after the three commands, so its arrival at the printer is also the sign that their
    // effects can be read from the state.
    controller.Post(250, std::vector<BYTE>(10, 0xFA));  // a type without a meaning of its own is data
    const auto messages = PrinterMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].data, std::vector<BYTE>(10, 0xFA));
    const auto state = printer->State();
    EXPECT_EQ(state.rxPattern, 0x55AAu);
    EXPECT_EQ(state.deskew, 0x1234u);
    EXPECT_EQ(state.rxEndCount, 1u);
    EXPECT_EQ(state.powerState, 7);  // as forced: the unknown action switched nothing
    EXPECT_TRUE(trace.InOrder({L"CheckPower: state 7 is unknown!", L"PowerChange UNKNOWN powerState !!!",
                               L"SendRxPattern pattern 0x55aa", L"SendDeskew param 0x1234", L"SendRxEnd"}));
    EXPECT_TRUE(controller.QuietFor(0));
}

TEST_F(LinkTest, PowerOnMessageRestartsTheSequenceAndIsReported) {
    StartLink();
    controller.Post(0x0101, {0x01});  // leaves the sequence bit at 0x80
    ASSERT_EQ(PrinterMessages(1).size(), 1u);
    // By convention the first data byte is the type's low byte: the printer knows the message.
    controller.Post(LL_MSG_POWER_ON, {BYTE(LL_MSG_POWER_ON), 0x22});
    Received done;
    ASSERT_TRUE(controller.Take(done));
    EXPECT_EQ(done.type, LL_MSG_POWER_ON_DONE);
    EXPECT_TRUE(done.data.empty());
    controller.Post(0x0102, {0x02});
    const auto messages = PrinterMessages(3);
    ASSERT_EQ(messages.size(), 3u);
    // Simple alternation would give 0x00, 0x80, 0x00 for the three messages. The power-on message
    // at 0x00 shows a restart before it, and 0x00 again on the next message shows another one
    // after it.
    EXPECT_EQ(messages[1].sequenceBits, std::vector<BYTE>{0x00});
    EXPECT_EQ(messages[2].sequenceBits, std::vector<BYTE>{0x00});  // restarted after the ACK
}

TEST_F(LinkTest, ASynMessageGoesOutUnframedAndRestartsTheSequence) {
    StartLink();
    controller.Post(0x0101, {0x01});  // leaves the sequence bit at 0x80
    ASSERT_EQ(PrinterMessages(1).size(), 1u);
    controller.Post(0x1600, {SYN, 0x01, 0x02});
    controller.Post(0x0102, {0x02});
    const auto messages = PrinterMessages(2);
    ASSERT_EQ(messages.size(), 2u);
    // The printer counts the SYN message here and not among its messages, which is why two
    // messages are awaited although three were posted.
    EXPECT_EQ(printer->State().counters.synsFromPc, 1u);
    // Without the restart this message would follow 0x0101 with 0x80.
    EXPECT_EQ(messages[1].sequenceBits, std::vector<BYTE>{0x00});
    // Len=3 is just the three posted bytes; a framed packet would add four more.
    EXPECT_TRUE(trace.Contains(L"DR:\t===> Send Packet(SeqNo=0x0,Type=0x0,Len=3)"));
}

TEST_F(LinkTest, ALostAckIsRecoveredByAResend) {
    StartLink();
    printer->ScriptFault(Fault::LostAck);
    controller.Post(0x0A0B, {0x0B, 0x01});
    controller.Post(0x0A0C, {0x0C, 0x02});
    const auto messages = PrinterMessages(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, 0x0A0B);  // delivered once, though sent twice
    EXPECT_EQ(messages[1].type, 0x0A0C);
    // The resend must keep the bit of the first try. Had it flipped, 0x0A0B would have used 0x00
    // and 0x80, and this message would carry 0x00.
    EXPECT_EQ(messages[1].sequenceBits, std::vector<BYTE>{0x80});
    EXPECT_TRUE(trace.Contains(L"ST: [SendPacket] - TIMEOUT, Resending"));
    // A recovered loss stays inside the link: no failure report reaches the controller.
    EXPECT_TRUE(controller.QuietFor(0));
}

}  // namespace
