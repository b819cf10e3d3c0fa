// The receive side's dispatch, validation and reassembly, packet by packet, without a device.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "TraceCapture.h"
#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/PacketFormat.h"
#include "receive/Receive.h"

namespace {

// A copy of a delivered record's fields, so that a test can compare them after the record itself
// has gone back to the pool.
struct Delivered {
    DWORD type;
    LONG priority;
    std::vector<BYTE> data;
};

class CountingHandler final : public IEnableVHHandler {
public:
    CMessageSL* CreatePrintMsg(CMessageSL*) override {
        ++calls;
        CMessageSL* reply = CMessageSL::Create(0, 0, 0x5501);
        reply->m_dataLength = 1;
        return reply;
    }
    bool AnsweredVHInDriver() override { return false; }
    int calls = 0;
};

class ReceiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        owner = new LLThread_AL;  // never started: the receive side uses its members only
        owner->m_pControllerQueue = &controller;
        owner->m_EnableVH_Hndlr = &handler;
        receive = std::make_unique<Receive>(owner, nullptr);
    }

    void TearDown() override {
        // The receive side owns m_pCurMsg only while the flag is 0. Once a message is delivered
        // the queue owns the record, and destroying it here as well would put it into the pool
        // twice.
        if (!receive->m_bNewMsgNeeded) CMessageSL::Destroy(receive->m_pCurMsg);
        receive.reset();
        Drain(controller);
        Drain(owner->m_Queue);
        delete owner;
    }

    // Record and queue item are freed apart: the record returns to the pool, the item to the heap.
    static void Drain(CPriorityQueue& queue) {
        while (QueueItem* item = queue.Take(0)) {
            CMessageSL::Destroy(item->m_pMessage);
            delete item;
        }
    }

    // Hands in one packet, with a fresh record only when the last one was delivered. The packets
    // of a long message therefore fill one record, and a dropped packet leaves its record for the
    // next.
    void Feed(const std::vector<BYTE>& packet) {
        if (receive->m_bNewMsgNeeded) {
            receive->m_pCurMsg = CMessageSL::Create(2, 0, 0);
            receive->m_bNewMsgNeeded = 0;
        }
        receive->AnalyzeReceivedPacket(packet.data(), DWORD(packet.size()));
    }

    // Empties the controller queue, so a later call sees just what has arrived since. The data is
    // copied up to m_dataLength before the record is destroyed.
    std::vector<Delivered> Taken() {
        std::vector<Delivered> out;
        while (QueueItem* item = controller.Take(0)) {
            EXPECT_EQ(item->m_id, WM_CONTROLLER_MESSAGE);
            const CMessageSL* m = item->m_pMessage;
            out.push_back({m->m_type, m->m_priority, std::vector<BYTE>(m->m_data, m->m_data + m->m_dataLength)});
            CMessageSL::Destroy(item->m_pMessage);
            delete item;
        }
        return out;
    }

    bool SendAllowed() { return WaitForSingleObject(owner->m_hSendAllowed, 0) == WAIT_OBJECT_0; }

    TraceCapture trace;
    CountingHandler handler;
    LLThread_AL* owner = nullptr;
    CPriorityQueue controller{QUEUE_PRIORITIES};
    std::unique_ptr<Receive> receive;
};

TEST_F(ReceiveTest, ASinglePacketIsDeliveredAndItsRepeatRejected) {
    Feed({0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D});
    const auto first = Taken();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].type, 0x7128u);
    EXPECT_EQ(first[0].data, (std::vector<BYTE>{0x28, 0x01}));
    EXPECT_EQ(first[0].priority, 2);  // a reply hint, offered to the handler first
    EXPECT_EQ(handler.calls, 1);
    QueueItem* reply = owner->m_Queue.Take(0);
    ASSERT_NE(reply, nullptr);
    // Create gives priority 1 and the handler does not touch it, so the receive side raised it to
    // 2.
    EXPECT_EQ(reply->m_pMessage->m_priority, 2);
    CMessageSL::Destroy(reply->m_pMessage);
    delete reply;

    // Same bytes, same sequence bit (the top bit of the last byte, 0 in 0x0D), so it counts as a
    // repeat.
    Feed({0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D});
    EXPECT_TRUE(Taken().empty());
    EXPECT_TRUE(trace.Contains(L"Receive::AnalyzeSTXPacket: STX, Error! SEQUENCE_NO_ERROR (0x40)"));
}

// A repeat is the packet before, byte for byte. A packet with its bit and other bytes comes from
// a printer that started its numbering over unseen (its SYN lost behind noise on the line):
// taken, and the half message before it dropped and reported, never glued to what follows.
TEST_F(ReceiveTest, APacketWithTheBitBeforeThatIsNotThatPacketIsTakenAsNew) {
    const std::vector<BYTE> first = {0xE0, 0x05, 0x12, 0x34, 0xAA, 0xBB, 0xCC, 0x5C};  // bit 0
    Feed(first);
    Feed(first);  // the repeat: dropped
    EXPECT_TRUE(Taken().empty());
    // The printer restarted: its first packet again has bit 0, and the one after it bit 1.
    Feed({0xF0, 0x03, 0x71, 0x05, 0x01, 0x6A});
    Feed({0xF0, 0x02, 0x22, 0x33, 0xC7});
    const auto taken = Taken();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].type, LL_MSG_COMM_FAIL);  // the half message, dropped
    EXPECT_EQ(taken[0].data, (std::vector<BYTE>{0x01, 0x01, 0x00, 0x00}));
    EXPECT_EQ(taken[1].type, 0x7105u);
    EXPECT_EQ(taken[1].data, (std::vector<BYTE>{0x05, 0x01}));
    EXPECT_EQ(taken[2].type, 0x2233u);
    EXPECT_EQ(taken[2].data, (std::vector<BYTE>{0x33}));
    // And a repeat of that one is still a repeat.
    Feed({0xF0, 0x02, 0x22, 0x33, 0xC7});
    EXPECT_TRUE(Taken().empty());
}

// The first two payload bytes make the type, high byte first, and the second is also the first
// data byte: 0x12 0x34 gives type 0x1234 and data starting with 0x34. After 0xE0 or 0xF0 comes a
// length byte; 0xF3 and 0xF2 hold the length in their low nibble, so the payload follows at once.
// 0xE0 leaves the message open for the next packet, 0xF0 ends it.
TEST_F(ReceiveTest, MessagesAreReassembledAsTheReceiveSideReadsThem) {
    struct Case {
        const char* name;
        std::vector<std::vector<BYTE>> packets;
        DWORD type;
        std::vector<BYTE> data;
    } cases[] = {
        {"type byte from the first packet only",
         {{0xE0, 0x05, 0x12, 0x34, 0xAA, 0xBB, 0xCC, 0x5C}, {0xF0, 0x02, 0xDD, 0xEE, 0xBD}},
         0x1234,
         {0x34, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},
        {"later payload bytes are all data",
         {{0xE0, 0x03, 0x12, 0x34, 0x56, 0x7F}, {0xF0, 0x02, 0x12, 0x34, 0xB8}},
         0x1234,
         {0x34, 0x56, 0x12, 0x34}},
        {"short form", {{0xF3, 0x12, 0x34, 0x05, 0x3E}}, 0x1234, {0x34, 0x05}},
        {"short form of two", {{0xF2, 0x71, 0x05, 0x8B}}, 0x7105, {0x05}},
        {"0xE7 is a long form that completes", {{0xE7, 0x02, 0x12, 0x34, 0x00}}, 0x1234, {0x34}},
        {"a wrong checksum passes", {{0xF0, 0x03, 0x01, 0x02, 0x03, 0x7F}}, 0x0102, {0x02, 0x03}},
    };
    for (const Case& c : cases) {
        // The fifth case ends in 0x00 and the sixth in 0x7F, both with sequence bit 0; without the
        // reset the sixth would be dropped as a repeat.
        receive->ResetReceiveState();  // each case starts from no sequence
        for (const auto& packet : c.packets) Feed(packet);
        const auto delivered = Taken();
        ASSERT_EQ(delivered.size(), 1u) << c.name;
        EXPECT_EQ(delivered[0].type, c.type) << c.name;
        EXPECT_EQ(delivered[0].data, c.data) << c.name;
        EXPECT_EQ(delivered[0].priority, 1) << c.name;
    }
}

TEST_F(ReceiveTest, SendAllowedIsResetWhileAMessageComesInAndSetAfter) {
    // Set beforehand, so that the false below proves a reset by the first packet.
    SetEvent(owner->m_hSendAllowed);
    Feed({0xE0, 0x05, 0x12, 0x34, 0xAA, 0xBB, 0xCC, 0x5C});
    EXPECT_FALSE(SendAllowed());
    EXPECT_TRUE(trace.Contains(L"Receive::HandleValidSTX: STX_M in MP Message, type 0x1234"));
    Feed({0xF0, 0x02, 0xDD, 0xEE, 0xBD});
    EXPECT_TRUE(SendAllowed());
    EXPECT_EQ(Taken().size(), 1u);
}

// A packet must hold its length plus STX_Len bytes, 3 in the long form and 2 in the short, and a
// length of at least 1. Length 4 needs 7 bytes, not 8, and the short length 3 needs 5, not 4;
// three bytes with length 0 add up but are refused. A lone 0xF0 has no length byte and is traced
// as length 0.
TEST_F(ReceiveTest, InvalidPacketsAreDroppedWithTheirLines) {
    struct Case {
        std::vector<BYTE> packet;
        const wchar_t* line;
    } cases[] = {
        {{0xF0, 0x04, 0x71, 0x28, 0x01, 0x0D, 0x00, 0x00},
         L"Receive::CheckSTXPacketValidity: packet_len 8 msgLen 4 maxMsgLen 255 STX_Len 3"},
        {{0xF3, 0x12, 0x34, 0x05}, L"Receive::CheckSTXPacketValidity: packet_len 4 msgLen 3 maxMsgLen 15 STX_Len 2"},
        {{0xF0, 0x00, 0x0D}, L"Receive::CheckSTXPacketValidity: packet_len 3 msgLen 0 maxMsgLen 255 STX_Len 3"},
        {{0xF0}, L"Receive::CheckSTXPacketValidity: packet_len 1 msgLen 0 maxMsgLen 255 STX_Len 3"},
    };
    for (const Case& c : cases) {
        // Trace and event are reset so that each case proves its own lines and its own setting of
        // the event.
        trace.Clear();
        ResetEvent(owner->m_hSendAllowed);
        Feed(c.packet);
        EXPECT_TRUE(trace.InOrder({c.line, L"Receive::AnalyzeSTXPacket: STX, Error! DATA_LEN_ERROR (0x10)"}))
            << c.packet.size();
        EXPECT_TRUE(SendAllowed());
    }
    EXPECT_TRUE(Taken().empty());
    EXPECT_EQ(receive->m_curSeq.load(), SEQUENCE_NONE);  // an invalid packet moves no sequence
}

TEST_F(ReceiveTest, APacketDuringTheSendersMultiPacketMessageIsStillDelivered) {
    // The driver has acknowledged it: receiving never depends on what the send side does.
    owner->m_bMultiPacketSend = 1;
    Feed({0xF0, 0x03, 0x01, 0x02, 0x03, 0x79});  // sequence bit 0x00
    EXPECT_EQ(Taken().size(), 1u);
    EXPECT_TRUE(SendAllowed());
    EXPECT_TRUE(trace.Contains(L"RT: [AnalyzeSTXPacket] - STX  in Send MPack State"));
    owner->m_bMultiPacketSend = 0;
    // The rejection shows that the first copy moved the sequence although a multi-packet send was
    // under way.
    Feed({0xF0, 0x03, 0x01, 0x02, 0x03, 0x79});  // its repeat
    EXPECT_TRUE(Taken().empty());
    EXPECT_TRUE(trace.Contains(L"SEQUENCE_NO_ERROR"));
}

// Until the printer has shown that its ACKs carry the bit, an ACK with the other bit still
// acknowledges (a printer may send 0x06 for everything); from then on it is one for the packet
// before and is dropped.
TEST_F(ReceiveTest, AnAckWithTheOtherBitCountsOnlyUntilThePrinterHasShownItsBits) {
    owner->m_ackAwaited = 0x80;
    // 0x06 carries bit 0x00 while the packet waits for 0x80; no ACK has shown the bit yet, so it
    // counts.
    Feed({0x06});
    EXPECT_EQ(WaitForSingleObject(owner->m_hAckEvent, 0), WAIT_OBJECT_0);
    owner->m_ackAwaited = 0x80;
    Feed({0x86});  // the printer sends the bit
    EXPECT_EQ(WaitForSingleObject(owner->m_hAckEvent, 0), WAIT_OBJECT_0);
    owner->m_ackAwaited = 0x00;
    Feed({0x86});  // late, for the packet before
    // The earlier waits used up their signals, so a signal here could come only from the late ACK.
    EXPECT_EQ(WaitForSingleObject(owner->m_hAckEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(owner->m_ackAwaited.load(), 0x00);  // the packet still waits for its own
    EXPECT_TRUE(trace.Contains(L"RT: [ReceivePacket] - ACK for the packet before, dropped"));
    Feed({0x06});
    EXPECT_EQ(WaitForSingleObject(owner->m_hAckEvent, 0), WAIT_OBJECT_0);
}

TEST_F(ReceiveTest, AckAndSynTouchOnlyWhatTheySay) {
    owner->m_ackAwaited = 0x80;  // a packet waits for its ACK
    Feed({0x86});
    EXPECT_EQ(WaitForSingleObject(owner->m_hAckEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(owner->m_ackAwaited.load(), ACK_NOT_AWAITED);  // taken by this ACK
    // A second one finds no packet waiting: dropped, so it cannot acknowledge the next packet.
    Feed({0x86});
    EXPECT_EQ(WaitForSingleObject(owner->m_hAckEvent, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(trace.Contains(L"RT: [ReceivePacket] - ACK with no packet waiting for it, dropped"));
    EXPECT_TRUE(SendAllowed());
    EXPECT_EQ(receive->m_curSeq.load(), SEQUENCE_NONE);
    EXPECT_TRUE(trace.Contains(L"RT: [ReceivePacket] - ACK"));

    Feed({0xF0, 0x03, 0x01, 0x02, 0x03, 0x79});
    EXPECT_EQ(receive->m_curSeq.load(), 0x00);
    Feed({0x16, 0x00, 0x00});
    EXPECT_EQ(receive->m_curSeq.load(), SEQUENCE_NONE);
    EXPECT_TRUE(trace.Contains(L"Receive::AnalyzeSTXPacket: SYN"));
    Feed({0xF0, 0x03, 0x01, 0x02, 0x03, 0x79});  // same bit again: accepted after the SYN
    EXPECT_EQ(Taken().size(), 2u);
}

TEST_F(ReceiveTest, AResetKeepsADeliveredRecordOutOfReach) {
    Feed({0xF0, 0x03, 0x01, 0x02, 0x03, 0x79});
    ASSERT_TRUE(receive->m_bNewMsgNeeded);
    // The send thread resets the receive side between the delivery and the next packet.
    receive->ResetReceiveState();
    // Were the reset to clear this flag, Feed would reuse m_pCurMsg, and the next packet would
    // overwrite the record still in the controller queue.
    EXPECT_TRUE(receive->m_bNewMsgNeeded);
    Feed({0xF0, 0x03, 0x01, 0x04, 0x05, 0x7D});
    const auto delivered = Taken();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].data, (std::vector<BYTE>{0x02, 0x03}));  // not written over
    EXPECT_EQ(delivered[1].data, (std::vector<BYTE>{0x04, 0x05}));
}

TEST_F(ReceiveTest, TheRestOfAMessageAResetDroppedIsDiscardedAsItComes) {
    // The send thread resets the link after a failure of its own while the printer is in the
    // middle of a message: the message is dropped and reported, and the printer, which the
    // reset does not stop, goes on sending its rest. Taken, that would be a message of its own.
    Feed({0xE0, 0x05, 0x12, 0x34, 0xAA, 0xBB, 0xCC, 0x5C});
    receive->ResetReceiveState();
    Feed({0xE0, 0x02, 0x12, 0x55, 0xC9});
    Feed({0xF0, 0x03, 0x01, 0x02, 0x03, 0x79});
    std::vector<Delivered> delivered = Taken();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].type, DWORD(LL_MSG_COMM_FAIL));
    ASSERT_EQ(delivered[0].data.size(), 4u);
    EXPECT_EQ(delivered[0].data[0], BYTE(LL_FAIL_RX_ABANDONED & 0xFF));
    // The printer's next message is its own again.
    Feed({0xF0, 0x03, 0x01, 0x04, 0x05, 0xFD});
    delivered = Taken();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].data, (std::vector<BYTE>{0x04, 0x05}));
}

TEST_F(ReceiveTest, AnEmptyPacketIsDroppedWithoutReadingAFirstByte) {
    owner->m_ackAwaited = 0x00;
    SetEvent(owner->m_hAckEvent);
    WaitForSingleObject(owner->m_hAckEvent, 0);
    // data() of an empty vector may be null, so the length has to be checked before the first byte
    // is read.
    Feed({});
    EXPECT_EQ(WaitForSingleObject(owner->m_hAckEvent, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(trace.Contains(L"Receive::AnalyzeReceivedPacket: empty packet dropped"));
}

}  // namespace

// The abandon time is line time with nothing on the line: the receive loop calls CheckAbandon at
// each receive call that timed out.
class AbandonTest : public ReceiveTest {
protected:
    void SetUp() override {
        ReceiveTest::SetUp();
        owner->m_dwReceiveAbandonMs = kAbandonMs;
        Feed({0xE0, 0x05, 0x12, 0x34, 0xAA, 0xBB, 0xCC, 0x5C});
        ASSERT_TRUE(Taken().empty());
    }

    // Lets more than the abandon time pass (the time itself is what is looked at).
    static void PastTheAbandonTime() {
        const DWORD start = GetTickCount();
        while (GetTickCount() - start <= kAbandonMs + 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    bool Abandoned() {
        bool abandoned = false;
        for (const Delivered& record : Taken()) {
            abandoned = abandoned || (record.type == LL_MSG_COMM_FAIL && record.data.size() == 4 &&
                                      record.data[0] == (LL_FAIL_RX_ABANDONED & 0xFF) &&
                                      record.data[1] == (LL_FAIL_RX_ABANDONED >> 8));
        }
        return abandoned;
    }

    static const DWORD kAbandonMs = 200;
};

TEST_F(AbandonTest, TheTimeBeforeTheFirstTimeOutIsNoQuiet) {
    // A receive call does not time out while a packet is on its way: at 9600 a damaged packet
    // dropped by the driver takes longer than the abandon time, and the printer resends it.
    PastTheAbandonTime();
    receive->CheckAbandon();
    EXPECT_FALSE(Abandoned());
    EXPECT_TRUE(receive->m_bInMultiPacket);
    // The next packet ends the quiet; a time-out after it starts it again.
    Feed({0xE0, 0x02, 0x12, 0x55, 0xC9});
    PastTheAbandonTime();
    receive->CheckAbandon();
    EXPECT_FALSE(Abandoned());
    PastTheAbandonTime();
    receive->CheckAbandon();
    EXPECT_TRUE(Abandoned());
    EXPECT_FALSE(receive->m_bInMultiPacket);
}

TEST_F(AbandonTest, OurOwnPacketOnTheLineIsNoQuiet) {
    // The printer cannot have the ACK it waits for while our packet is on the line.
    receive->CheckAbandon();
    PastTheAbandonTime();
    owner->m_bSendOnLine = 1;
    receive->CheckAbandon();
    EXPECT_FALSE(Abandoned());
    owner->m_dwLastSendTick = GetTickCount();
    owner->m_bSendOnLine = 0;
    receive->CheckAbandon();
    EXPECT_FALSE(Abandoned());
    PastTheAbandonTime();
    receive->CheckAbandon();
    EXPECT_TRUE(Abandoned());
}

TEST_F(AbandonTest, BytesThatMadeNoPacketAreNoQuiet) {
    // The quiet has begun; then the printer resends a packet that the line damages, and the
    // device drops it (its call does not time out while it collects the bytes) and says so
    // with an empty answer. The quiet counts again from the next time-out.
    receive->CheckAbandon();
    PastTheAbandonTime();
    Feed({});
    receive->CheckAbandon();
    EXPECT_FALSE(Abandoned());
    EXPECT_TRUE(receive->m_bInMultiPacket);
    // Its resend comes whole: the message goes on.
    Feed({0xE0, 0x02, 0x12, 0x55, 0xC9});
    EXPECT_FALSE(Abandoned());
    EXPECT_TRUE(receive->m_bInMultiPacket);
}

TEST_F(AbandonTest, ALineOfNothingButDamageHoldsAHalfMessageForABoundedTime) {
    const DWORD lastPacket = GetTickCount();
    const DWORD bound = RECEIVE_DAMAGE_HOLD_ABANDONS * kAbandonMs;
    // Empty answers with no time-out between: the line never goes quiet.
    bool abandoned = false;
    while (!abandoned && GetTickCount() - lastPacket < 20 * bound) {
        Feed({});
        abandoned = Abandoned();
        if (!abandoned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(abandoned);
    EXPECT_GE(GetTickCount() - lastPacket, bound);
    EXPECT_FALSE(receive->m_bInMultiPacket);
}
