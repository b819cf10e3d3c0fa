// The scriptable test device: answers as scripted, records every call.

#include "linkdriver/TestDevice.h"

#include <gtest/gtest.h>

#include <thread>

#include "LinkDeviceCalls.h"

namespace device_tests {
namespace {

using linkdriver::AnswerGate;
using linkdriver::DeviceAnswer;
using linkdriver::TestDevice;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Bounds the waits for another thread's call to arrive, so that a call which never comes fails the
// test rather than hanging it.
const milliseconds kPatience{10000};

class TestDeviceTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so scripts, recorded calls and counts start
    // afresh although the path stays the same. Handles opened in a test body are locals and close
    // before this device is destroyed.
    TestDevice m_device{L"\\\\.\\TestDeviceTest"};
};

TEST_F(TestDeviceTest, AnswersEachCodeFromItsQueueThenByDefault) {
    DeviceHandle device(m_device.Path());
    ASSERT_TRUE(device.valid());
    m_device.Script(IOCTL_LINK_RECEIVE_PACKET, DeviceAnswer::Packet({0x86}));
    // Scripted between two receive answers: it must not disturb their order, since each code has a
    // queue of its own. The receive queue therefore holds four answers, not five.
    m_device.Script(IOCTL_LINK_CHECK_POWER, DeviceAnswer::Success({2}));
    m_device.Script(IOCTL_LINK_RECEIVE_PACKET, DeviceAnswer::Error(ERROR_GEN_FAILURE));
    // The stated length is independent of the data: two bytes are given, yet the record claims one
    // more than a packet can hold.
    m_device.Script(IOCTL_LINK_RECEIVE_PACKET,
                    DeviceAnswer::PacketWithLength({0xF0, 0x03}, MAX_PACKET_SIZE + 1));
    // The last argument is the returned byte count: the call succeeds with a stated length of 1
    // but reports 0 bytes returned.
    m_device.Script(IOCTL_LINK_RECEIVE_PACKET, DeviceAnswer::PacketWithLength({0x06}, 1, 0));
    EXPECT_EQ(m_device.PendingAnswers(IOCTL_LINK_RECEIVE_PACKET), 4u);

    ReceiveAnswer answer = ReceivePacket(device.get());
    EXPECT_EQ(answer.error, 0u);
    EXPECT_EQ(answer.packet, Bytes{0x86});
    EXPECT_EQ(answer.returned, sizeof(DRIVER_PACKET));
    EXPECT_EQ(ReceivePacket(device.get()).error, static_cast<DWORD>(ERROR_GEN_FAILURE));
    answer = ReceivePacket(device.get());
    EXPECT_EQ(answer.ulLength, MAX_PACKET_SIZE + 1);
    answer = ReceivePacket(device.get());
    EXPECT_EQ(answer.ulLength, 1u);
    EXPECT_EQ(answer.returned, 0u);

    // The queues are empty: the defaults answer.
    EXPECT_EQ(ReceivePacket(device.get()).error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    Bytes power;
    EXPECT_EQ(Control(device.get(), IOCTL_LINK_CHECK_POWER, {}, &power, 1), 0u);
    EXPECT_EQ(power, Bytes{2});
    // The first query used up the scripted 2, so this one gets the default: success with no bytes.
    EXPECT_EQ(Control(device.get(), IOCTL_LINK_CHECK_POWER, {}, &power, 1), 0u);
    EXPECT_TRUE(power.empty());
    EXPECT_EQ(Control(device.get(), IOCTL_LINK_SEND_PACKET), 0u);

    // Nothing is scripted for sends, so the replaced default answers the very next one.
    m_device.SetDefault(IOCTL_LINK_SEND_PACKET, DeviceAnswer::Error(LINK_ERROR_COLLISION));
    EXPECT_EQ(SendPacket(device.get(), {0x06}), LINK_ERROR_COLLISION);
}

TEST_F(TestDeviceTest, RecordsEveryCallWithItsInputAndHandle) {
    DeviceHandle first(m_device.Path());
    DeviceHandle second(m_device.Path());
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(second.valid());
    // The handle opened second calls first, which tells call order from open order: calls[0]
    // carries file 1 and calls[1] file 0, files being numbered from 0 as they open.
    ASSERT_EQ(SendPacket(second.get(), {0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D}), 0u);
    ASSERT_EQ(Control(first.get(), IOCTL_LINK_DESKEW, Word(0x11223344)), 0u);

    const std::vector<linkdriver::RecordedCall> calls = m_device.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, IOCTL_LINK_SEND_PACKET);
    EXPECT_EQ(calls[0].file, 1u);
    // The whole driver record is kept, not just the six packet bytes; ulLength says how many of
    // them count.
    ASSERT_EQ(calls[0].input.size(), sizeof(DRIVER_PACKET));
    DRIVER_PACKET sent;
    std::memcpy(&sent, calls[0].input.data(), sizeof(sent));
    EXPECT_EQ(sent.ulLength, 6u);
    EXPECT_EQ(sent.ulReserved, 1u);
    EXPECT_EQ(sent.ucData[5], 0x0D);
    EXPECT_EQ(calls[1].code, IOCTL_LINK_DESKEW);
    EXPECT_EQ(calls[1].file, 0u);
    // The word is recorded as it lies in memory, low byte first.
    EXPECT_EQ(calls[1].input, Bytes({0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(m_device.CallsOf(IOCTL_LINK_DESKEW).size(), 1u);
    EXPECT_EQ(m_device.OpenHandles(), 2u);
}

TEST_F(TestDeviceTest, OpensFailWithTheChosenError) {
    m_device.FailOpens(ERROR_ACCESS_DENIED, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(OpenLinkDevice(m_device.Path()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    DeviceHandle device(m_device.Path());
    EXPECT_TRUE(device.valid());
    // The two refused opens are not counted, only the one that succeeded.
    EXPECT_EQ(m_device.OpenCount(), 1u);
}

TEST_F(TestDeviceTest, ADelayedAnswerComesNoEarlier) {
    DeviceHandle device(m_device.Path());
    const milliseconds delay{40};
    m_device.Script(IOCTL_LINK_POWER_ON, DeviceAnswer::Error(ERROR_NOT_READY).After(delay));
    // Taken before the call, so the measured span covers the whole delay. Only a lower bound is
    // checked, because scheduling may add to it.
    const steady_clock::time_point start = steady_clock::now();
    EXPECT_EQ(Control(device.get(), IOCTL_LINK_POWER_ON), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_GE(steady_clock::now() - start, delay);
}

TEST_F(TestDeviceTest, AGatedAnswerWaitsForTheTestWithoutHoldingUpOtherCalls) {
    DeviceHandle receiver(m_device.Path());
    DeviceHandle sender(m_device.Path());
    auto gate = std::make_shared<AnswerGate>();
    m_device.Script(IOCTL_LINK_RECEIVE_PACKET, DeviceAnswer::Packet({0x06}).WaitingOn(gate));
    ReceiveAnswer answer;
    std::thread receiving([&] { answer = ReceivePacket(receiver.get()); });
    // The send below proves something only if the receive is already held at the gate.
    ASSERT_TRUE(gate->WaitForWaiting(1, kPatience));
    // The call counts as recorded while its answer is still held back.
    EXPECT_TRUE(m_device.WaitForCalls(IOCTL_LINK_RECEIVE_PACKET, 1, kPatience));

    EXPECT_EQ(SendPacket(sender.get(), {0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D}), 0u);
    EXPECT_EQ(gate->Waiting(), 1u);
    gate->Open();
    // The thread writes answer without a lock, so it may be read only after the join.
    receiving.join();
    EXPECT_EQ(answer.error, 0u);
    EXPECT_EQ(answer.packet, Bytes{0x06});
    EXPECT_EQ(gate->Waiting(), 0u);
}

// Owns its device through a pointer instead of using the fixture, because the device must go away
// in mid-test while the handle stays open.
TEST(TestDeviceShutdown, ReleasesWaitingCallsAndRefusesLaterOnes) {
    auto device = std::make_unique<TestDevice>(L"\\\\.\\TestDeviceShutdown");
    HANDLE handle = OpenLinkDevice(device->Path());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    auto gate = std::make_shared<AnswerGate>();
    device->Script(IOCTL_LINK_RECEIVE_PACKET, DeviceAnswer::Packet({0x06}).WaitingOn(gate));
    // A minute is far longer than the test should take, so this call is expected to end through
    // the shutdown, not its delay.
    device->Script(IOCTL_LINK_RECEIVE_PACKET, DeviceAnswer::Packet({0x06}).After(milliseconds(60000)));
    ReceiveAnswer gated;
    ReceiveAnswer delayed;
    std::thread first([&] { gated = ReceivePacket(handle); });
    // Holding the first call at the gate before the second thread starts settles which call takes
    // which answer.
    ASSERT_TRUE(gate->WaitForWaiting(1, kPatience));
    std::thread second([&] { delayed = ReceivePacket(handle); });
    ASSERT_TRUE(device->WaitForCalls(IOCTL_LINK_RECEIVE_PACKET, 2, kPatience));

    // The gate is never opened: destroying the device is what releases both calls, with an error
    // in place of their scripted packets.
    device.reset();
    first.join();
    second.join();
    EXPECT_EQ(gated.error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(delayed.error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(Control(handle, IOCTL_LINK_POWER_ON), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    // The handle outlives its device: control calls on it fail, but it still closes normally.
    EXPECT_TRUE(CloseHandle(handle));
}

}  // namespace
}  // namespace device_tests
