// The link keeps every message when both sides talk at once and when the line misbehaves: what
// the controller posts ends acknowledged or reported, what the driver has acknowledged from the
// printer ends in one correct message or a notification, and nothing waits for ever.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "LinkFixture.h"
#include "linkdriver/LinkDevice.h"
#include "linklayer/LinkStatistics.h"

namespace {

class LinkPromiseTest : public LinkTest {
protected:
    LinkStatistics Statistics() {
        LinkStatistics statistics{};
        EXPECT_TRUE(GetLinkStatistics(controller.thread, &statistics, sizeof(statistics)));
        return statistics;
    }

    // Polls done until it holds, for up to 20 s.
    template <class Condition>
    static bool Until(Condition done) {
        for (int i = 0; i < 4000; ++i) {
            if (done()) return true;
            Sleep(5);  // polls a condition; nothing is ordered by the pause
        }
        return false;
    }

    // Waits until the send thread has finished with count messages, sent or failed.
    bool MessagesFinished(ULONGLONG count) {
        return Until([&] {
            const LinkStatistics statistics = Statistics();
            return statistics.messagesSent + statistics.sendFailures >= count;
        });
    }

    // Waits until the receive side has dropped count packets in all, as repeats or for their
    // length.
    bool DroppedPackets(ULONGLONG count) {
        return Until([&] {
            const LinkStatistics statistics = Statistics();
            return statistics.repeatsDropped + statistics.lengthErrors >= count;
        });
    }

    // Waits until the printer has handed out everything it queued and the receive side has
    // read every ACK of it.
    bool PrinterDrained() {
        return Until([&] {
            const auto counters = printer->State().counters;
            return counters.queuedToPc == 0 && Statistics().acksReceived == counters.acksSent;
        });
    }
};

// A packet of the printer's own, framed here byte by byte: the printer's framing is not the
// code under test.
// The payload of a first packet: the type byte, then n bytes of data.
std::vector<BYTE> FirstPayload(WORD type, size_t n) {
    std::vector<BYTE> payload{BYTE(type >> 8)};
    const std::vector<BYTE> data = Pattern(type, n);
    payload.insert(payload.end(), data.begin(), data.end());
    return payload;
}

std::vector<BYTE> PrinterPacket(BYTE header, const std::vector<BYTE>& payload, BYTE sequenceBit) {
    std::vector<BYTE> packet{header, BYTE(payload.size())};
    packet.insert(packet.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (BYTE b : packet) sum += b;
    packet.push_back(BYTE((sum & 0x7F) | sequenceBit));
    return packet;
}

TEST_F(LinkPromiseTest, ThePrintersMessagesComeInWhileThePcSendsSeveralPackets) {
    StartLink();
    // The printer talks exactly while the sender is in the middle of a message of four packets.
    const std::vector<BYTE> incoming = Pattern(0x3102, 700);
    std::atomic<bool> sent{false};
    trace.OnLine([&](const std::wstring& line) {
        if (line.find(L"Sending MultiPacket Message:") != std::wstring::npos && !sent.exchange(true)) {
            printer->SendMessage(0x3102, incoming);
        }
    });
    const std::vector<BYTE> outgoing = Pattern(0x3103, 1020);
    controller.Post(0x3103, outgoing);
    Received message;
    ASSERT_TRUE(controller.Take(message));
    trace.OnLine(nullptr);
    EXPECT_EQ(message.type, 0x3102u);
    EXPECT_EQ(message.data, incoming);
    const auto messages = PrinterMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].data, outgoing);
    EXPECT_TRUE(controller.QuietFor(100));
}

TEST_F(LinkPromiseTest, AFailedMultiPacketSendLeavesNothingThatBlocksReceiving) {
    StartLink();
    printer->SetFaultRate(Fault::LostAck, 1.0);
    controller.Post(0x3102, Pattern(0x3102, 300));
    Received failure;
    ASSERT_TRUE(controller.Take(failure));
    ASSERT_EQ(failure.type, LL_MSG_COMM_FAIL);
    EXPECT_EQ(controller.thread->m_bMultiPacketSend.load(), 0);
    printer->ClearFaults();
    printer->SendMessage(0x3105, {0x05});
    Received message;
    ASSERT_TRUE(controller.Take(message));
    EXPECT_EQ(message.type, 0x3105u);
}

TEST_F(LinkPromiseTest, AMessageThePrinterNeverFinishesIsAbandonedAndTheSenderGoesOn) {
    StartLink();
    // The first of several packets, and then nothing.
    ASSERT_TRUE(printer->SendRawPacket(PrinterPacket(STX_M, FirstPayload(0x3106, 254), 0x80)));
    ASSERT_TRUE(trace.WaitFor(L"Receive::HandleValidSTX: STX_M in MP Message, type 0x3106"));
    controller.Post(0x3107, {0x07});  // waits at the send gate until the half message is given up
    Received notice;
    ASSERT_TRUE(controller.Take(notice));
    EXPECT_EQ(notice.type, LL_MSG_COMM_FAIL);
    EXPECT_EQ(notice.data.size(), 4u);
    EXPECT_EQ(notice.word0, LL_FAIL_RX_ABANDONED);
    const auto messages = PrinterMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, 0x3107);
    // The next message of the printer stands on its own.
    printer->SendMessage(0x3108, Pattern(0x3108, 400));
    Received message;
    ASSERT_TRUE(controller.Take(message));
    EXPECT_EQ(message.type, 0x3108u);
    EXPECT_EQ(message.data, Pattern(0x3108, 400));
    EXPECT_EQ(Statistics().messagesAbandoned, 1u);
}

// The printer's first of several packets comes in while the PC is in the middle of a message of
// its own: the ACKs of the PC's remaining packets must not open the send gate, or the PC goes on
// sending, the line never goes quiet, and the half message is never given up.
TEST_F(LinkPromiseTest, AcksOfThePcsPacketsKeepTheGateShutWhileAHalfMessageIsIn) {
    StartLink();
    std::atomic<bool> printerTalked{false};
    std::atomic<bool> gateDone{false};  // the half message given up, or the gate's bound passed
    std::atomic<int> sentBeforeGate{0};
    trace.OnLine([&](const std::wstring& line) {
        if (line.find(L"Sending MultiPacket Message:") != std::wstring::npos && !printerTalked.exchange(true)) {
            printer->SendRawPacket(PrinterPacket(STX_M, FirstPayload(0x310B, 254), 0x80));
        }
        if (line.find(L"Receive::AbandonMessage") != std::wstring::npos ||
            line.find(L"send not allowed after") != std::wstring::npos) {
            gateDone = true;
        }
        if (line.find(L"Sending OnePacket Message") != std::wstring::npos && !gateDone) ++sentBeforeGate;
    });
    controller.Post(0x310C, Pattern(0x310C, 1020));
    controller.Post(0x310D, {0x0D});
    const auto messages = PrinterMessages(2);
    trace.OnLine(nullptr);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].type, 0x310D);
    EXPECT_EQ(sentBeforeGate.load(), 0) << "a message started while the printer's was half in";
    Received notice;
    ASSERT_TRUE(controller.Take(notice));
    EXPECT_EQ(notice.type, LL_MSG_COMM_FAIL);
    EXPECT_EQ(notice.word0, LL_FAIL_RX_ABANDONED);
}

// Nor does a packet that is dropped while the half message is in (a repeat of its first
// packet, one that fails the length check): the gate opens only when the message ends or is
// given up.
TEST_F(LinkPromiseTest, ADroppedPacketKeepsTheGateShutWhileAHalfMessageIsIn) {
    std::vector<BYTE> cut = PrinterPacket(STX, std::vector<BYTE>(40, 0x0E), 0x00);
    cut.resize(cut.size() - 2);
    const struct {
        const char* name;
        bool repeat;  // the intruder is the first packet again; otherwise cut
        WORD type;
    } cases[] = {
        {"a repeat of the first packet", true, 0x310F},
        {"a packet that fails the length check", false, 0x3110},
    };
    StartLink();
    BYTE bit = 0x80;  // each case's first packet is new to the receive side
    for (const auto& intruder : cases) {
        SCOPED_TRACE(intruder.name);
        const LinkStatistics before = Statistics();
        const std::vector<BYTE> first = PrinterPacket(STX_M, FirstPayload(0x310E, 254), bit);
        bit ^= 0x80;
        ASSERT_TRUE(printer->SendRawPacket(first));
        ASSERT_TRUE(printer->SendRawPacket(intruder.repeat ? first : cut));
        ASSERT_TRUE(DroppedPackets(before.repeatsDropped + before.lengthErrors + 1));
        std::atomic<bool> abandoned{false};
        std::atomic<int> sentBeforeAbandon{0};
        trace.OnLine([&](const std::wstring& line) {
            if (line.find(L"Receive::AbandonMessage") != std::wstring::npos) abandoned = true;
            if (line.find(L"Sending OnePacket Message") != std::wstring::npos && !abandoned) ++sentBeforeAbandon;
        });
        controller.Post(intruder.type, {BYTE(intruder.type & 0xFF)});
        Received notice;
        ASSERT_TRUE(controller.Take(notice));
        EXPECT_EQ(notice.word0, LL_FAIL_RX_ABANDONED);
        ASSERT_TRUE(MessagesFinished(before.messagesSent + before.sendFailures + 1));
        trace.OnLine(nullptr);
        EXPECT_EQ(sentBeforeAbandon.load(), 0) << "a message started while the printer's was half in";
    }
    const auto messages = PrinterMessages(2);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2].type, 0x310F);
    EXPECT_EQ(messages.back().type, 0x3110);
}

TEST_F(LinkPromiseTest, AStopEndsWhileAHalfMessageHoldsTheSendGate) {
    StartLink();
    ASSERT_TRUE(printer->SendRawPacket(PrinterPacket(STX_M, FirstPayload(0x3109, 254), 0x80)));
    ASSERT_TRUE(trace.WaitFor(L"Receive::HandleValidSTX: STX_M in MP Message, type 0x3109"));
    controller.Post(0x310A, {0x0A});
    EXPECT_TRUE(controller.Stop());
}

TEST_F(LinkPromiseTest, ALateAckNeverAcknowledgesTheNextPacket) {
    StartLink();
    printer->ScriptFault(Fault::LateAck);
    controller.Post(0x3101, {0x01});
    // The first try times out; the late ACK and the resend's ACK both come back.
    ASSERT_EQ(PrinterMessages(1).size(), 1u);
    ASSERT_TRUE(PrinterDrained());
    printer->ScriptFault(Fault::LostAck);
    const unsigned before = printer->State().counters.packetsFromPc;
    controller.Post(0x3102, {0x02});
    ASSERT_TRUE(MessagesFinished(2));
    ASSERT_EQ(PrinterMessages(2).size(), 2u);
    ASSERT_TRUE(PrinterDrained());
    // Its own ACK was lost, so it had to go out again: a stale ACK did not stand in for it.
    EXPECT_EQ(printer->State().counters.packetsFromPc - before, 2u);
    EXPECT_TRUE(controller.QuietFor(100));
    const LinkStatistics statistics = Statistics();
    EXPECT_GE(statistics.resends, 2u);
    EXPECT_EQ(statistics.messagesSent, 2u);
}

TEST_F(LinkPromiseTest, TheAckOfAResentPacketsOtherCopyNeverAcknowledgesTheNextPacket) {
    StartLink();
    // The first try's ACK is held back past the ACK wait, and the resend's comes right behind
    // it: two ACKs for one packet, with the next message waiting to go. The next packet's own
    // ACK is lost: if the second ACK passed for it, it would count acknowledged after one try.
    printer->SetLateAckDelay(std::chrono::milliseconds(75));
    printer->ScriptFault(Fault::LateAck);
    const unsigned before = printer->State().counters.packetsFromPc;
    controller.Post(0x3301, {0x01});
    controller.Post(0x3302, {0x02});
    // Both copies are in (their ACKs queued); the next packet cannot go before the first ACK.
    ASSERT_TRUE(Until([&] { return printer->State().counters.packetsFromPc - before >= 2; }));
    printer->ScriptFault(Fault::LostAck);
    ASSERT_TRUE(MessagesFinished(2));
    ASSERT_EQ(PrinterMessages(2).size(), 2u);
    ASSERT_TRUE(PrinterDrained());
    // Two copies of each: the second ACK was absorbed (or came with no packet waiting), and the
    // next packet went again for its lost ACK.
    EXPECT_EQ(printer->State().counters.packetsFromPc - before, 4u);
    EXPECT_EQ(Statistics().messagesSent, 2u);
}

TEST_F(LinkPromiseTest, ADoubledAckNeverAcknowledgesTheNextPacket) {
    StartLink();
    printer->ScriptFault(Fault::DoubledAck);
    controller.Post(0x3201, {0x01});
    ASSERT_EQ(PrinterMessages(1).size(), 1u);
    ASSERT_TRUE(PrinterDrained());
    printer->ScriptFault(Fault::LostAck);
    const unsigned before = printer->State().counters.packetsFromPc;
    controller.Post(0x3202, {0x02});
    ASSERT_TRUE(MessagesFinished(2));
    ASSERT_EQ(PrinterMessages(2).size(), 2u);
    ASSERT_TRUE(PrinterDrained());
    EXPECT_EQ(printer->State().counters.packetsFromPc - before, 2u);
    EXPECT_GE(Statistics().acksUnexpected, 1u);
}

// The printer keeps sending the rest of a message after a device error; none of it may reach
// the controller as a message of its own.
TEST_F(LinkPromiseTest, AMessageCutByADeviceErrorIsDroppedWhole) {
    StartLink();
    ASSERT_TRUE(printer->WaitForReceivesInProgress(1, std::chrono::seconds(20)));
    // The idle link's call in progress gives way to the script; the call after it hands out
    // the first packet, and the next one fails.
    printer->ScriptDeviceError(IOCTL_LINK_RECEIVE_PACKET, 2, ERROR_GEN_FAILURE);
    printer->SendMessage(0x3105, Pattern(0x3105, 600));
    Received first, second;
    ASSERT_TRUE(controller.Take(first));
    ASSERT_TRUE(controller.Take(second));
    std::map<DWORD, Received> byType{{first.type, first}, {second.type, second}};
    ASSERT_EQ(byType.count(LL_MSG_COMM_FAIL), 1u);
    EXPECT_EQ(byType[LL_MSG_COMM_FAIL].word0, LL_FAIL_RX_DEVICE_ERROR);
    ASSERT_EQ(byType.count(LL_MSG_DEVICE_ERROR), 1u);
    EXPECT_EQ(byType[LL_MSG_DEVICE_ERROR].word0, DWORD(ERROR_GEN_FAILURE));
    // The next message arrives whole, and nothing made of the cut one's remains came before it.
    printer->SendMessage(0x3106, Pattern(0x3106, 300));
    Received next;
    ASSERT_TRUE(controller.Take(next));
    EXPECT_EQ(next.type, 0x3106u);
    EXPECT_EQ(next.data, Pattern(0x3106, 300));
    EXPECT_TRUE(controller.QuietFor(100));
}

TEST_F(LinkPromiseTest, AnIncomingMessageOverARecordGivesOneNoticeWhateverItsLength) {
    StartLink();
    for (size_t size : {size_t(1021), size_t(1500), size_t(100000)}) {
        printer->SendMessage(0x1111, Pattern(0x1111, size));
        const std::vector<BYTE> next = Pattern(0x1112, 600);
        printer->SendMessage(0x1112, next);
        Received failure, message;
        ASSERT_TRUE(controller.Take(failure)) << size;
        EXPECT_EQ(failure.type, LL_MSG_COMM_FAIL) << size;
        EXPECT_EQ(failure.word0, LL_FAIL_RX_TOO_LONG) << size;
        ASSERT_TRUE(controller.Take(message)) << size;
        EXPECT_EQ(message.type, 0x1112u) << size;
        EXPECT_EQ(message.data, next) << size;
    }
    EXPECT_TRUE(controller.QuietFor(100));
}

TEST_F(LinkPromiseTest, EveryPacketStartsWithTheFullRetryBudget) {
    StartLink();
    // Two time-outs, then a device error on the third try: the message fails (the printer has
    // it; only its ACKs were lost).
    printer->ScriptFault(Fault::LostAck, 2);
    printer->ScriptDeviceError(IOCTL_LINK_SEND_PACKET, 3, ERROR_GEN_FAILURE);
    controller.Post(0x3301, {0x01});
    Received failure;
    ASSERT_TRUE(controller.Take(failure));
    ASSERT_EQ(failure.type, LL_MSG_COMM_FAIL);
    // One lost ACK on the next message costs it one resend, not the message.
    printer->ScriptFault(Fault::LostAck, 1);
    controller.Post(0x3302, {0x02});
    const auto messages = PrinterMessages(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].type, 0x3302);
    EXPECT_TRUE(controller.QuietFor(100));
}

TEST_F(LinkPromiseTest, ARepeatRightAfterASendFailureIsStillARepeat) {
    StartLink();
    const std::vector<BYTE> packet = PrinterPacket(STX, {0x34, 0x06, 0x01}, 0x00);
    ASSERT_TRUE(printer->SendRawPacket(packet));
    Received first;
    ASSERT_TRUE(controller.Take(first));
    EXPECT_EQ(first.type, 0x3406u);
    printer->SetFaultRate(Fault::LostAck, 1.0);
    controller.Post(0x3407, {0x07});
    Received failure;
    ASSERT_TRUE(controller.Take(failure));
    ASSERT_EQ(failure.type, LL_MSG_COMM_FAIL);
    printer->ClearFaults();
    // The printer did not hear our ACK and sends its packet again.
    ASSERT_TRUE(printer->SendRawPacket(packet));
    ASSERT_TRUE(trace.WaitFor(L"SEQUENCE_NO_ERROR"));
    EXPECT_TRUE(controller.QuietFor(100));
    EXPECT_EQ(Statistics().repeatsDropped, 1u);
}

class ThrowingHintHandler final : public IEnableVHHandler {
public:
    CMessageSL* CreatePrintMsg(CMessageSL*) override { return nullptr; }
    bool AnsweredVHInDriver() override { throw 7; }
};

TEST_F(LinkPromiseTest, TheReceiveCatchAllLeavesTheSendersStateAlone) {
    ThrowingHintHandler handler;
    StartLink(&handler);
    controller.Post(0x3501, {0x01});
    ASSERT_EQ(PrinterMessages(1).size(), 1u);
    ASSERT_TRUE(PrinterDrained());
    const BYTE sequence = controller.thread->m_cSequenceNo;
    ASSERT_EQ(sequence, 0x80);
    printer->SendMessage(0x7128, {0x28, 0x01});
    Received failure;
    ASSERT_TRUE(controller.Take(failure));
    EXPECT_EQ(failure.type, LL_MSG_COMM_FAIL);
    EXPECT_TRUE(trace.Contains(L"RT: UNKNOWN Exception (Or CommFailException)"));
    EXPECT_EQ(controller.thread->m_cSequenceNo.load(), sequence);
    // And the next message goes out with the bit that follows, so the printer takes it.
    controller.Post(0x3502, {0x02});
    const auto messages = PrinterMessages(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].sequenceBits, std::vector<BYTE>{0x80});
}

// Both sides at once, messages of every size: everything arrives once, whole, in order.
TEST_F(LinkPromiseTest, BothSidesTalkingAtOnceLoseNothing) {
    StartLink();
    const int kEach = 150;
    std::mt19937 random(11);
    std::vector<std::vector<BYTE>> out, in;
    for (int i = 0; i < kEach; ++i) {
        out.push_back(Pattern(WORD(0x4000 + i), 1 + random() % 1020));
        in.push_back(Pattern(WORD(0x5000 + i), 1 + random() % 1020));
    }
    // The printer keeps a few messages ahead of what the controller has taken, as a printer
    // with a small send buffer does.
    std::atomic<int> taken{0};
    std::thread printerSide([&] {
        for (int i = 0; i < kEach; ++i) {
            while (i - taken.load() > 8) Sleep(1);  // paces the printer; no result depends on it
            printer->SendMessage(WORD(0x5000 + i), in[static_cast<size_t>(i)]);
        }
    });
    struct Joiner {
        std::thread& thread;
        std::atomic<int>& taken;
        ~Joiner() {
            taken = 1 << 30;  // whatever happened, the printer's side runs to its end
            thread.join();
        }
    } joiner{printerSide, taken};
    for (DWORD i = 0; i < DWORD(kEach); ++i) controller.Post(0x4000 + i, out[i]);
    for (int i = 0; i < kEach; ++i) {
        Received message;
        ASSERT_TRUE(controller.Take(message)) << i;
        taken = i + 1;
        ASSERT_EQ(message.type, DWORD(0x5000 + i)) << i << ": word0 " << message.word0;
        EXPECT_EQ(message.data, in[static_cast<size_t>(i)]) << i;
    }
    const auto messages = PrinterMessages(kEach);
    ASSERT_EQ(messages.size(), size_t(kEach));
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].data, out[i]) << i;
    EXPECT_TRUE(controller.QuietFor(100));
    const LinkStatistics statistics = Statistics();
    EXPECT_EQ(statistics.messagesDelivered, ULONGLONG(kEach));
    EXPECT_EQ(statistics.messagesSent, ULONGLONG(kEach));
    EXPECT_EQ(statistics.notifications, 0u);
}

TEST(LinkInitRecord, APathLongerThanTheRecordHoldsIsRefused) {
    CMessageSL* record = CMessageSL::Create(0, 0, 0);
    const std::wstring fits(LL_INIT_PATH_UNITS - 1, L'a');
    const std::wstring tooLong(LL_INIT_PATH_UNITS, L'a');
    EXPECT_FALSE(FillInitRecord(*record, 0, tooLong.c_str(), nullptr));
    EXPECT_NE(record->m_type, LL_MSG_INIT);  // nothing written
    EXPECT_TRUE(FillInitRecord(*record, 0, fits.c_str(), nullptr));
    EXPECT_EQ(record->m_type, LL_MSG_INIT);
    CMessageSL::Destroy(record);
}

TEST(LinkStatisticsExport, RefusesWhatItCannotFill) {
    LinkStatistics statistics{};
    EXPECT_FALSE(GetLinkStatistics(nullptr, &statistics, sizeof(statistics)));
    TestController controller;
    ASSERT_NE(controller.Start(), nullptr);
    EXPECT_FALSE(GetLinkStatistics(controller.thread, nullptr, sizeof(statistics)));
    EXPECT_FALSE(GetLinkStatistics(controller.thread, &statistics, sizeof(statistics) - 1));
    EXPECT_TRUE(GetLinkStatistics(controller.thread, &statistics, sizeof(statistics)));
    EXPECT_TRUE(controller.Stop());
}

}  // namespace
