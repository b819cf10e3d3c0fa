// An idle link costs nothing: its receive thread sleeps in one device call, which the stop ends;
// only while a message is half received does the device's own time-out wake it.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "TestController.h"
#include "linkdriver/LinkDevice.h"
#include "linkdriver/TestDevice.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/PacketFormat.h"

namespace {

using namespace std::chrono_literals;
using linkdriver::DeviceAnswer;
using linkdriver::RecordedCall;

// Long enough for a loaded machine; only reached when something is wrong.
const auto kPatience = 20s;

// The wait a recorded receive asked for; 0 when it asked for none.
DWORD WaitAskedFor(const RecordedCall& call) {
    DWORD wait = 0;
    return RequestedReceiveWait(call.input.data(), DWORD(call.input.size()), &wait) ? wait : 0;
}

class IdleLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(controller.Start(), nullptr);
        controller.PostInit(device.Path());
        ASSERT_TRUE(device.WaitForCalls(IOCTL_LINK_RECEIVE_PACKET, 1, kPatience));
    }
    void TearDown() override {
        if (controller.thread != nullptr) {
            EXPECT_TRUE(StopWithinPatience());
        }
    }

    // Finalize on a thread of its own, so that a stop that hangs fails the test.
    bool StopWithinPatience() {
        std::future<BOOL> stopped = std::async(std::launch::async, [this] { return controller.Stop(); });
        if (stopped.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "Finalize did not return";
            stopped.wait();  // the fixture's objects must outlive the stop
            return false;
        }
        return stopped.get() == TRUE;
    }

    std::vector<RecordedCall> Receives() const { return device.CallsOf(IOCTL_LINK_RECEIVE_PACKET); }

    // Waits until the link has gone back to a receive without end.
    bool WaitUntilIdle() {
        for (;;) {
            const std::vector<RecordedCall> calls = Receives();
            if (WaitAskedFor(calls.back()) == INFINITE) return true;
            if (!device.WaitForCalls(IOCTL_LINK_RECEIVE_PACKET, calls.size() + 1, kPatience)) return false;
        }
    }

    linkdriver::TestDevice device{L"\\\\.\\IdleLinkLine"};
    TestController controller;
};

TEST_F(IdleLinkTest, AnIdleLinkWaitsInOneReceiveCallThatTheStopEnds) {
    // A link woken by its time-out would call again every kTestDeviceReceiveWait, some thirty
    // times in this window; an idle one stays in its first call.
    EXPECT_FALSE(device.WaitForCalls(IOCTL_LINK_RECEIVE_PACKET, 2, 300ms));
    const std::vector<RecordedCall> calls = Receives();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(WaitAskedFor(calls[0]), INFINITE);

    EXPECT_TRUE(StopWithinPatience());
    // Ended by the stop, not by a time-out and another call.
    EXPECT_EQ(Receives().size(), 1u);
    EXPECT_EQ(device.OpenHandles(), 0u);
}

TEST_F(IdleLinkTest, AHalfReceivedMessageIsStillGivenUpOnAQuietLine) {
    // The first of two packets, then nothing: the link waits with the device's time-out until
    // the message is given up, then sleeps again.
    BYTE packet[MAX_PACKET_SIZE];
    const BYTE data[] = {0x11, 0x22};
    const unsigned length = BuildDataPacket(packet, STX_M, 0x3107, data, sizeof(data), 0x00);
    device.Script(IOCTL_LINK_RECEIVE_PACKET, DeviceAnswer::Packet(std::vector<BYTE>(packet, packet + length)));
    // The call in progress gives way to the script as the stop would end it.
    ASSERT_TRUE(CancelSynchronousIo(controller.thread->m_hReceiveThread));

    Received abandoned;
    ASSERT_TRUE(controller.TakeType(LL_MSG_COMM_FAIL, abandoned));
    EXPECT_EQ(abandoned.word0, LL_FAIL_RX_ABANDONED);
    const std::vector<RecordedCall> calls = Receives();
    // The one that took the packet asked for no end; the ones that saw the quiet line asked the
    // device for its own time-out.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(WaitAskedFor(calls[1]), INFINITE);
    EXPECT_EQ(WaitAskedFor(calls[2]), 0u);
    EXPECT_TRUE(WaitUntilIdle());
}

}  // namespace
