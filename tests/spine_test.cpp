// The send thread's life through the exported entry point: start, queue order, stop.

#include <gtest/gtest.h>

#include <atomic>
#include "win32/Win32.h"
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Gate.h"
#include "TestController.h"
#include "TraceCapture.h"
#include "win32/Win32Testing.h"

namespace {


TEST(Spine, StartReturnsARunningThreadAndStopWritesTheLinesInOrder) {
    TraceCapture trace;
    {
        TestController controller;
        LLThread_AL* thread = CreateLinkLayerThread();
        ASSERT_NE(thread, nullptr);
        EXPECT_TRUE(trace.Contains(L"ST: InitInstance"));  // before CreateLinkLayerThread returned
        EXPECT_EQ(thread->m_pControllerQueue, nullptr);
        EXPECT_EQ(thread->m_Driver, nullptr);
        thread->m_pControllerQueue = &controller.queue;
        controller.thread = thread;
        EXPECT_TRUE(controller.Stop());
        EXPECT_EQ(controller.RecordsOutstanding(), 0);
    }
    EXPECT_TRUE(trace.InOrder({L"LLThread_AL::LLThread_AL: Constructed", L"CreateLinkLayerThread 1",
                               L"ST: InitInstance", L"CreateLinkLayerThread ret 0x", L"ST: Finalize",
                               L"LLThread_AL::Run On WM_QUIT", L"ST: ExitInstance !",
                               L"ST: Destroing SendThread"}));
}

TEST(Spine, DataBeforeTheLinkStartIsReportedAndItsRecordGivenBack) {
    TraceCapture trace;
    TestController controller;
    ASSERT_NE(controller.Start(), nullptr);
    controller.Post(0x1234, {0x34, 0x01, 0x02}, 1, 77);
    Received failure;
    ASSERT_TRUE(controller.Take(failure));
    EXPECT_EQ(failure.type, LL_MSG_COMM_FAIL);
    EXPECT_TRUE(failure.data.empty());
    EXPECT_EQ(failure.spare1, 77u);  // tells which message failed
    EXPECT_TRUE(trace.Contains(L"LLThread_AL::SendToDriver: m_Driver == 0"));
    EXPECT_TRUE(controller.Stop());
    EXPECT_EQ(controller.RecordsOutstanding(), 0);
    EXPECT_TRUE(controller.QuietFor(0));
}

// The quit item (priority 1) overtakes waiting items of priority 0; items of priority 1 queued
// before it are handled first. What is left is freed and given back with the object.
TEST(Spine, QuitOvertakesLowerItemsWhichAreNeverHandled) {
    TraceCapture trace;
    Gate gate;
    trace.OnLine([&](const std::wstring& line) {
        if (line.find(L"TYPE - 0x1111") != std::wstring::npos) gate.Arrive();
    });
    TestController controller;
    ASSERT_NE(controller.Start(), nullptr);
    controller.Post(0x1111, {0x11}, 2);  // holds the send thread
    gate.WaitArrived();
    controller.Post(0x2201, {0x01}, 0);
    controller.Post(0x2202, {0x02}, 0);
    controller.Post(0x2203, {0x03}, 0);
    controller.Post(0x3301, {0x01}, 1);
    controller.Post(0x3302, {0x02}, 1);

    // What Finalize does, with the quit item surely queued before the send thread goes on.
    HANDLE ended = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), controller.thread->m_hThread, GetCurrentProcess(), &ended, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    controller.thread->m_Queue.Post(WM_QUIT, nullptr, 1);
    controller.thread = nullptr;
    gate.Open();
    EXPECT_EQ(WaitForSingleObject(ended, INFINITE), WAIT_OBJECT_0);
    CloseHandle(ended);
    EXPECT_TRUE(trace.InOrder({L"TYPE - 0x3301", L"TYPE - 0x3302", L"LLThread_AL::Run On WM_QUIT"}));
    EXPECT_FALSE(trace.Contains(L"TYPE - 0x2201"));
    EXPECT_FALSE(trace.Contains(L"TYPE - 0x2202"));
    EXPECT_FALSE(trace.Contains(L"TYPE - 0x2203"));
    // The three handled without a device are reported; the three never handled went back.
    for (int i = 0; i < 3; ++i) {
        Received failure;
        ASSERT_TRUE(controller.Take(failure, 0));
        EXPECT_EQ(failure.type, LL_MSG_COMM_FAIL);
    }
    EXPECT_EQ(controller.RecordsOutstanding(), 0);
}

TEST(Spine, AThreadThatCannotBeCreatedGivesNullInsteadOfHanging) {
    TraceCapture trace;
    win32_testing::FailNextThreadCreations(1);
    EXPECT_EQ(CreateLinkLayerThread(), nullptr);
    EXPECT_TRUE(trace.Contains(L"CreateLinkLayerThread: CreateThread failed"));
    EXPECT_TRUE(trace.Contains(L"ST: Destroing SendThread"));
    EXPECT_FALSE(trace.Contains(L"ST: InitInstance"));
}

TEST(Spine, FinalizeOnTheSendThreadItselfIsRefused) {
    TraceCapture trace;
    TestController controller;
    LLThread_AL* thread = controller.Start();
    ASSERT_NE(thread, nullptr);
    std::atomic<int> result{-1};
    trace.OnLine([&](const std::wstring& line) {
        // Runs on the send thread, inside the handling of this record.
        if (line.find(L"TYPE - 0x4444") != std::wstring::npos) result = thread->Finalize(nullptr);
    });
    controller.Post(0x4444, {0x44});
    ASSERT_TRUE(trace.WaitFor(L"LLThread_AL::SendToDriver: m_Driver == 0"));
    trace.OnLine(nullptr);
    EXPECT_EQ(result, FALSE);
    EXPECT_TRUE(trace.Contains(L"ST: Finalize called on the send thread itself, refused"));
    Received failure;
    ASSERT_TRUE(controller.Take(failure));  // no device: the message is reported
    EXPECT_EQ(failure.type, LL_MSG_COMM_FAIL);
    // The thread goes on and a stop from the host still works.
    EXPECT_TRUE(controller.Stop());
    EXPECT_EQ(controller.RecordsOutstanding(), 0);
}

TEST(Spine, TracingOffWritesNothing) {
    TraceCapture trace(TraceCapture::TracingOff());
    TestController controller;
    ASSERT_NE(controller.Start(), nullptr);
    EXPECT_TRUE(controller.Stop());
    EXPECT_TRUE(trace.Lines().empty());
    EXPECT_EQ(trace.creates, 0);
}

}  // namespace
