// The working link when things go wrong: no answer, collisions, device errors, bad input.

#include <gtest/gtest.h>

#include <chrono>

#include "LinkFixture.h"
#include "linkdriver/TestDevice.h"
#include "win32/Win32Testing.h"
#include "linkdriver/LinkDevice.h"

namespace {

// Runs a link against a simulated printer or device with injected faults and checks three things:
// the record the controller gets back, what the printer counted, and which trace lines appeared.
// The fixture tests start the link, set up a fault or a bad record, then cause traffic or just
// wait for the receive side to hit the fault. Taking the resulting record or waiting for a trace
// line comes before most other checks, because the link works on threads of its own. The LinkStart
// tests build their own controller and trace instead, since there the start itself is what fails.
class LinkFailureTest : public LinkTest {};

TEST_F(LinkFailureTest, APrinterThatNeverAnswersGivesAnEmptyCommFailAfterThreeTries) {
    StartLink();
    printer->SetFaultRate(Fault::LostAck, 1.0);
    // Read before the post, so that the first ACK wait lies wholly inside the measured time and
    // the lower bound holds.
    const auto start = std::chrono::steady_clock::now();
    controller.Post(0x0C01, {0x01, 0x02});
    Received failure;
    ASSERT_TRUE(controller.Take(failure));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failure.type, LL_MSG_COMM_FAIL);
    EXPECT_TRUE(failure.data.empty());
    EXPECT_GE(elapsed, std::chrono::milliseconds(150));  // three waits of 50 ms
    // One first try and two resends: the first two time-outs each lead to a resend, the third ends
    // the message.
    EXPECT_EQ(printer->State().counters.packetsFromPc, 3u);
    // The record is posted before the handler writes its lines.
    ASSERT_TRUE(trace.WaitFor(L"CommFailException: ResendError"));
    EXPECT_TRUE(trace.InOrder({L"ST: [SendPacket] - TIMEOUT, Resending", L"ST: [SendPacket] - TIMEOUT, Resending",
                               L"ST: [SendPacket] - Waiting For ACK - 3 TimeOut",
                               L"ST: [MessageHandler] - COMMUNICATION FAIL from SendToDriver",
                               L"CommFailException: ResendError"}));
    // The next message goes out normally, with the other bit than the failed one's (the printer,
    // told to reset its acknowledgements, takes it whatever its bit; a late ACK of the failed
    // packet cannot pass for its own).
    printer->ClearFaults();
    controller.Post(0x0C02, {0x02});
    const auto messages = PrinterMessages(2);
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(messages.back().type, 0x0C02);
    // The failed message went out with 0x00, so the bit has moved on to 0x80 even though no ACK
    // arrived.
    EXPECT_EQ(messages.back().sequenceBits, std::vector<BYTE>{0x80});
    EXPECT_TRUE(controller.QuietFor(0));
}

TEST_F(LinkFailureTest, ACollisionSendsTheSamePacketAgain) {
    StartLink();
    printer->ScriptFault(Fault::Collision);
    const std::vector<BYTE> data = Pattern(0x0D01, 300);
    // The length field of a packet is one byte, so 300 bytes cannot travel in one.
    controller.Post(0x0D01, data);  // two pieces: the first one collides
    const auto messages = PrinterMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].data, data);
    // One entry per piece: the resend of the collided first piece keeps 0x00, and the second piece
    // takes 0x80. A bit flipped by the resend would show here as a different pair.
    EXPECT_EQ(messages[0].sequenceBits, (std::vector<BYTE>{0x00, 0x80}));
    EXPECT_TRUE(trace.InOrder({L"DR:\t<=== Send Packet: COLLISION tp=0x20",
                               L"LLThread_AL::SendPacket: Error! Driver should not report COLLISION_a error!",
                               L"ST: [SendPacket] - COLLISION, Resending"}));
    EXPECT_TRUE(controller.QuietFor(0));
}

TEST_F(LinkFailureTest, ALineThatAlwaysCollidesEndsInCommFail) {
    StartLink();
    // Three collisions use up the three tries of a single packet, so the script is spent when the
    // message fails.
    printer->ScriptFault(Fault::Collision, 3);
    controller.Post(0x0D02, {0x02});
    Received failure;
    ASSERT_TRUE(controller.Take(failure));
    EXPECT_EQ(failure.type, LL_MSG_COMM_FAIL);
    EXPECT_TRUE(failure.data.empty());
    EXPECT_EQ(printer->State().counters.collisions, 3u);
    // A collided packet does not reach the printer as a message, unlike one whose ACK is lost.
    EXPECT_TRUE(printer->State().messagesFromPc.empty());
}

TEST_F(LinkFailureTest, ADeviceErrorOnReceiveIsReportedWithItsCode) {
    StartLink();
    // Nothing has to be sent to trigger this: the receive call of the idle link runs into the
    // scripted error.
    printer->ScriptDeviceError(IOCTL_LINK_RECEIVE_PACKET, 1, ERROR_GEN_FAILURE);
    Received report;
    ASSERT_TRUE(controller.Take(report));
    EXPECT_EQ(report.type, LL_MSG_DEVICE_ERROR);
    // The Win32 code travels in word0 while data stays empty; ERROR_GEN_FAILURE is 31, the 0x1f of
    // the trace line below.
    EXPECT_EQ(report.word0, DWORD(ERROR_GEN_FAILURE));
    EXPECT_TRUE(report.data.empty());
    EXPECT_TRUE(trace.Contains(L"RT: ReceivePacket - DeviceIoException, err 0x1f"));
    // The loop goes on.
    printer->SendMessage(0x0E01, {0x01});
    Received message;
    ASSERT_TRUE(controller.Take(message));
    EXPECT_EQ(message.type, 0x0E01u);
}

TEST_F(LinkFailureTest, ADeviceThatFailsEveryReceiveGivesABoundedStreamOfReports) {
    StartLink();
    printer->SetDeviceErrorRate(IOCTL_LINK_RECEIVE_PACKET, 1.0, ERROR_GEN_FAILURE);
    const auto start = std::chrono::steady_clock::now();
    int reports = 0;
    Received report;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
        // The short wait lets the loop look at the clock again even when no report comes; records
        // of other types are not counted.
        if (controller.Take(report, 50) && report.type == LL_MSG_DEVICE_ERROR) ++reports;
    }
    // Measured again after the loop, since the last Take can run past the 500 ms.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(reports, 1);
    // One report per back-off at the most, whatever the machine's load.
    EXPECT_LE(reports, int(elapsed.count() / 100) + 2);
    printer->ClearFaults();
}

TEST_F(LinkFailureTest, StopWithTheLinkRunningEndsWithinAReceiveTimeout) {
    StartLink();
    EXPECT_TRUE(controller.Stop());
    // The receive side has closed before the send thread reports its own exit.
    EXPECT_TRUE(trace.InOrder({L"LLThread_AL::Run On WM_QUIT", L"Receive::~Receive: Closed", L"ST: ExitInstance !",
                               L"ST: Destroing SendThread"}));
    EXPECT_EQ(printer->State().powerState, 0);
    EXPECT_EQ(printer->State().counters.openHandles, 0u);
}

TEST_F(LinkFailureTest, BadRecordsAreRefused) {
    StartLink();
    CMessageSL* tooLong = CMessageSL::Create(0, 0, 0x0F01);
    // The length is set by hand to one over the limit, 1021 as the trace line below shows, and the
    // record goes straight into the queue.
    tooLong->m_dataLength = MESSAGE_DATA_SIZE + 1;
    // This value comes back in the failure record. The ids 1, 2 and 3 tie each failure to its
    // message and show that refusals keep the posting order.
    tooLong->m_spare1 = 1;
    controller.thread->m_Queue.Post(WM_LL_MESSAGE, tooLong, 1);
    // Empty data means length 0, which is refused just as too great a length is.
    controller.Post(0x0F02, {}, 1, 2);
    // A refused power-on message restarts nothing.
    controller.Post(LL_MSG_POWER_ON, {}, 1, 3);
    for (DWORD id = 1; id <= 3; ++id) {
        Received failure;
        ASSERT_TRUE(controller.Take(failure));
        EXPECT_EQ(failure.type, LL_MSG_COMM_FAIL);
        EXPECT_TRUE(failure.data.empty());
        EXPECT_EQ(failure.spare1, id);
    }
    EXPECT_TRUE(trace.Contains(L"LLThread_AL::MessageHandler: Trying to send message with invalid length 1021"));
    EXPECT_TRUE(trace.Contains(L"LLThread_AL::MessageHandler: Trying to send message with invalid length 0"));
    EXPECT_EQ(printer->State().resetAckCount, 0u);  // no side effect of the refused power-on
    // A repeated init opens nothing more.
    controller.PostInit(kPath);
    ASSERT_TRUE(trace.WaitFor(L"repeated init refused"));
    // A second open would make this 2. The wait for the refusal line comes first, so the count is
    // read after the init was handled.
    EXPECT_EQ(printer->State().counters.openHandles, 1u);
    EXPECT_TRUE(printer->State().messagesFromPc.empty());
}

TEST_F(LinkFailureTest, AnIncomingMessageTooLongForARecordIsDroppedAndReported) {
    StartLink();
    printer->SendMessage(0x1111, Pattern(0x1111, 1100));
    Received failure;
    ASSERT_TRUE(controller.Take(failure));
    EXPECT_EQ(failure.type, LL_MSG_COMM_FAIL);
    // A failure on the receiving side carries four bytes with the reason in word0, whereas the
    // failed sends above give empty data.
    EXPECT_EQ(failure.data.size(), 4u);
    EXPECT_EQ(failure.word0, LL_FAIL_RX_TOO_LONG);
    EXPECT_TRUE(trace.Contains(L"Receive::AbandonMessage: message of type 0x1111 dropped, reason 0x100"));
    // Reassembly starts over: the next message arrives whole.
    const std::vector<BYTE> next = Pattern(0x1112, 600);
    // At 600 bytes this message needs several packets too, so remains of the dropped one would
    // show up in its data.
    printer->SendMessage(0x1112, next);
    Received message;
    ASSERT_TRUE(controller.Take(message));
    EXPECT_EQ(message.type, 0x1112u);
    EXPECT_EQ(message.data, next);
}

TEST(LinkStart, AnInitPathWithoutTerminatorIsRefused) {
    TraceCapture trace;
    TestController controller;
    ASSERT_NE(controller.Start(), nullptr);
    CMessageSL* init = CMessageSL::Create(0, 0, LL_MSG_INIT);
    // Fills the whole path field with UTF-16 units, low byte 'A' and high byte 0, so that no zero
    // unit is left to end the string.
    for (unsigned i = 0; i < LL_INIT_PATH_UNITS; ++i) {
        init->m_data[LL_INIT_PATH_OFFSET + 2 * i] = 'A';
        init->m_data[LL_INIT_PATH_OFFSET + 2 * i + 1] = 0;
    }
    controller.thread->m_Queue.Post(WM_LL_MESSAGE, init, 1);
    ASSERT_TRUE(trace.WaitFor(L"ST: Inizialisation Failed"));
    EXPECT_TRUE(trace.Contains(L"ST: Driver Initialization is Failed"));
    // The path is refused before an open is even tried.
    EXPECT_FALSE(trace.Contains(L"DR: Open"));
    EXPECT_TRUE(controller.Stop());
    EXPECT_EQ(controller.RecordsOutstanding(), 0);
}

TEST(LinkStart, ADeviceThatCannotBeOpenedLeavesTheThreadIdle) {
    TraceCapture trace;
    TestController controller;
    ASSERT_NE(controller.Start(), nullptr);
    controller.PostInit(L"\\\\.\\NoPrinterHere");
    ASSERT_TRUE(trace.WaitFor(L"ST: Inizialisation Failed"));
    EXPECT_TRUE(trace.InOrder({L"DR: Open \\\\.\\NoPrinterHere Error=2", L"DR: Error CreateDriverInstance",
                               L"ST: Driver Initialization is Failed", L"ST: Inizialisation Failed"}));
    // The thread still serves its queue without a driver, so the message ends in a failure record
    // instead of vanishing.
    controller.Post(0x1201, {0x01});
    Received failure;
    ASSERT_TRUE(controller.Take(failure));
    EXPECT_EQ(failure.type, LL_MSG_COMM_FAIL);
    EXPECT_TRUE(trace.Contains(L"LLThread_AL::SendToDriver: m_Driver == 0"));
    EXPECT_TRUE(controller.Stop());
    EXPECT_EQ(controller.RecordsOutstanding(), 0);
}

TEST(LinkStart, AReceiveThreadWithoutItsOwnInstanceReportsAndEnds) {
    TraceCapture trace;
    linkdriver::TestDevice device(L"\\\\.\\SecondOpenFails");
    // The send thread's open has succeeded when this line is written; the receive thread's
    // duplicate of its handle comes after it.
    trace.OnLine([&](const std::wstring& line) {
        if (line == L"Driver Init Succeed") win32_testing::FailNextDeviceHandleDuplications(1);
    });
    // Declared last and so destroyed first: trace and device outlive the controller even when a
    // failed ASSERT leaves the test early.
    TestController controller;
    ASSERT_NE(controller.Start(), nullptr);
    controller.PostInit(L"\\\\.\\SecondOpenFails");
    Received report;
    ASSERT_TRUE(controller.Take(report));
    EXPECT_EQ(report.type, LL_MSG_DEVICE_ERROR);
    // ERROR_NOT_ENOUGH_MEMORY is 8, the number in the trace line below.
    EXPECT_EQ(report.word0, DWORD(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(trace.Contains(L"RT: DuplicateDriverInstance failed, error 8"));
    EXPECT_TRUE(controller.Stop());
    EXPECT_EQ(controller.RecordsOutstanding(), 0);
    // The send thread's open had succeeded, so this shows that Stop also closes that handle when
    // the receive thread has ended early.
    EXPECT_EQ(device.OpenHandles(), 0u);
}

}  // namespace
